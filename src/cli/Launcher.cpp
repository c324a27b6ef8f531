// qiv2-cli: answers "version" by itself and hands every other command to the program proper, a module in
// the programs' private library folder. Qt and what it brings are most of a short run's cost, so printing
// the version maps none of them.
#include "Version.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#define QIV2_TEXT(x) #x
#define QIV2_SONAME(name, version) name QIV2_TEXT(version)

namespace {

constexpr int kExitCannotStart = 3;

// OpenSSL's clean-up at exit frees the state its threads share while Qt's network thread may still be
// ending, and that thread's own state is then never freed. The process's end frees all of it, so the clean-up
// is turned off, before any library of the module sets OpenSSL up (one does as it loads).
void keepOpenSslUntilExit() {
    void* crypto = dlopen(QIV2_SONAME("libcrypto.so.", OPENSSL_SHLIB_VERSION), RTLD_LAZY | RTLD_LOCAL);
    using Init = decltype(&OPENSSL_init_crypto);
    if (const auto init = crypto ? reinterpret_cast<Init>(dlsym(crypto, "OPENSSL_init_crypto")) : nullptr)
        init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
        std::fputs("qiv2 " QIV2_VERSION_TEXT "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The module's place is fixed from the program's own: the same in the build tree as after the install.
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    char* slash = length > 0 && length < ssize_t(sizeof path) ? static_cast<char*>(memrchr(path, '/', length))
                                                              : nullptr;
    if (!slash || std::snprintf(slash, sizeof path - (slash - path), "/%s", QIV2_CLI_MODULE_FROM_BIN) >=
                      int(sizeof path - (slash - path))) {
        std::fputs("qiv2-cli: cannot find where the program is installed\n", stderr);
        return kExitCannotStart;
    }
    keepOpenSslUntilExit();
    void* module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    using Entry = int (*)(int, char**);
    const auto entry = module ? reinterpret_cast<Entry>(dlsym(module, "qiv2_cli_main")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "qiv2-cli: %s\n", dlerror());
        return kExitCannotStart;
    }
    return entry(argc, argv);
}
