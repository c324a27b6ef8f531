#include "cli/CliCommands.h"
#include "platform/StopSignals.h"
#include "storage/KeyringModule.h"
#include "storage/Secrets.h"

#include "Version.h"

#include <QCoreApplication>
#include <cstdio>

// The program proper, which qiv2-cli loads for every command it does not answer itself.
extern "C" __attribute__((visibility("default"))) int qiv2_cli_main(int argc, char* argv[]) {
    // Before any thread (Qt's, the keyring's D-Bus) starts, so that no thread of theirs ends the program by
    // a stop signal before it can stop in order.
    HoldStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qiv2-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QIV2_VERSION_STRING));
    SetKeyringStore(KeyringModuleStore());
    QTextStream out(stdout);
    QTextStream err(stderr);
    const int code = RunCli(app.arguments().mid(1), out, err);
    out.flush();
    err.flush();
    return code;
}
