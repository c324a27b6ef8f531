// A scrambled value from an accounts file. What unscrambles must scramble and unscramble to itself, and so
// must any text.
#include "FuzzSupport.h"
#include "storage/Scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString value = QString::fromUtf8(FuzzBytes(data, size));
    const QString clear = DecryptPwd(value);
    FUZZ_CHECK(DecryptPwd(EncryptPwd(clear)) == clear);
    FUZZ_CHECK(DecryptPwd(EncryptPwd(value)) == value);
    return 0;
}
