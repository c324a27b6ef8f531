#include "app/App.h"

#include "config/Configuration.h"
#include "config/ProgramVersion.h"
#include "log/LogHelper.h"
#include "platform/InstanceLock.h"
#include "platform/PlatformServices.h"
#include "platform/StopSignals.h"
#include "storage/KeyringModule.h"
#include "storage/SafeFileWrite.h"
#include "storage/Secrets.h"
#include "ui/editor/frmEdit.h"
#include "ui/main/Main.h"
#include "update/UpdateCheck.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace {

// Held until the process ends; the system frees it then, whatever way the process ends.
bool IsAlreadyRunning() {
    static TFlockInstanceLock lock;
    return !lock.TryLock(QString::fromLatin1(kInstanceLockName));
}

// A start that cannot go on: the reason on stderr (for a start from a terminal) and in a message box.
int refuseToStart(QMessageBox::Icon icon, const QString& text) {
    std::fputs(qPrintable("qiv2: " + text + "\n"), stderr);
    QMessageBox box(icon, QStringLiteral("Qiv2"), text, QMessageBox::Ok);
    // Asked for the focus: on Wayland with the token the launcher handed over (XDG_ACTIVATION_TOKEN), which
    // only a request for activation uses.
    box.show();
    box.activateWindow();
    box.exec();
    return 1;
}

} // namespace

bool DisplayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int RunQiv2(int& argc, char** argv, const TAppHooks& hooks) {
    if (!DisplayAvailable()) {
        std::fputs("qiv2: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qiv2"));
    QApplication::setApplicationVersion(GetVersionString());
    QGuiApplication::setDesktopFileName(QStringLiteral("qiv2"));
    // In the tray every window may be hidden, and a dialog closed then must not end the program: only the
    // main window's close does.
    QApplication::setQuitOnLastWindowClosed(false);

    // Before anything is logged or read: a second instance leaves no trace but the message (also on stderr,
    // for a start from a terminal).
    if (IsAlreadyRunning())
        return refuseToStart(QMessageBox::Information, QStringLiteral("App is yet running"));
    // Without its data folder the program has nowhere to keep its files (and must not fall back on "/").
    if (const QString problem = DataFolderProblem(); !problem.isEmpty())
        return refuseToStart(QMessageBox::Critical, problem);
    RemoveLeftoversOfSaves();
    if (const QStringList errors = AppConfig()->Errors; !errors.isEmpty()) {
        for (const QString& e : errors)
            LogMessage(e, TLogLevel::Error);
        QMessageBox::warning(nullptr, QStringLiteral("Qiv2"), errors.join('\n'));
    }

    SetKeyringStore(KeyringModuleStore());
    auto* form = new TForm1(LinuxPlatformServices());
    Form2 = new TForm2(form, form->ShellOpener());
    QObject::connect(form, &TForm1::Closed, &app, [] { QCoreApplication::exit(0); });
    if (hooks.MainWindowCreated)
        hooks.MainWindowCreated(*form);
    // SIGINT or SIGTERM (a logout, a kill): the exit command, which stops a refresh and saves; a second
    // signal ends the program at once.
    bool running = true;
    SetStopHandler([form, &running](int sig) {
        LogMessage(QStringLiteral("Stop signal %1 received: exiting").arg(sig), TLogLevel::Warn);
        QMetaObject::invokeMethod(
            form,
            [form, &running] {
                if (running)
                    form->ExitApp();
            },
            Qt::QueuedConnection);
    });
    form->show();
    const int status = QApplication::exec();
    running = false;
    SetStopHandler({});
    Form2->FormDestroy();
    form->FormDestroy();
    if (TForm2::RunningTestWorkers() > 0 || TForm2::RunningSignInWorkers() > 0 || RunningUpdateChecks() > 0) {
        // Everything is saved. A stopped connection test or update check, or a cancelled sign-in still
        // waiting for the provider after the editor's wait, would log into a log that is being torn down.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    delete Form2;
    Form2 = nullptr;
    delete form;
    return status;
}
