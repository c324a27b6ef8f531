#include "FuzzSupport.h"

#include "log/LogHelper.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QTemporaryDir home;
    if (!home.isValid()) {
        std::fputs("fuzz: cannot create a temporary HOME\n", stderr);
        std::abort();
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_CONFIG_HOME"); // where the Documents folder is named
    DisableLogging();
    return 0;
}
