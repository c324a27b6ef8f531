#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Every fuzz target runs with a HOME of its own (its data folder and configuration belong to no user) and
// with logging off (millions of inputs would fill the disk and the memory with lines). FuzzSupport.cpp sets
// this up in LLVMFuzzerInitialize.

// The input as bytes, without a copy.
inline QByteArray FuzzBytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A property that must hold for every input; a failure is a crash for the fuzzer, with its reason.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);         \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
