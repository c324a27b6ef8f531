#include "ui/main/UpdateDialogs.h"

#include "config/Configuration.h"
#include "config/ProgramVersion.h"
#include "platform/ShellOpener.h"
#include "update/UpdateHelper.h"

#include <QMessageBox>

namespace {

// Stopped checks end within a few milliseconds; this only bounds a check stuck beyond reason.
constexpr int kUpdateCheckStopWaitMs = 10000;

} // namespace

TUpdateDialogs::TUpdateDialogs(QWidget* window, IShellOpener* shell)
    : QObject(window), FWindow(window), FShell(shell) {}

void TUpdateDialogs::StartAutomaticUpdateCheck(const QString& version) {
    RunUpdateCheck(version, false, FUpdateDialogChannel);
}

void TUpdateDialogs::StartManualUpdateCheck(const QString& version) {
    if (UpdateHost().isEmpty()) {
        QMessageBox::information(FWindow, QStringLiteral("Qiv2"),
                                 "Update checks are not configured: set [Update] Host in " +
                                     GetConfigFilePath() + ".");
        return;
    }
    RunUpdateCheck(version, true, FUpdateDialogChannel);
}

void TUpdateDialogs::btnCheckUpdateClick() {
    StartManualUpdateCheck(GetVersionString());
}

void TUpdateDialogs::ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) {
    const QString text = "A new version of Qiv2 is available.\r\n\r\nAvailable version: " + siteVer +
                         "\r\nInstalled version: " + installedVersion + "\r\n\r\nOpen " + UpdateHost() +
                         " in your browser?";
    QMessageBox box(QMessageBox::Information, QStringLiteral("Qiv2"), text,
                    QMessageBox::Yes | QMessageBox::No, FWindow);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() == QMessageBox::Yes)
        OpenWithShell(FShell, "https://" + UpdateHost(), FWindow);
}

void TUpdateDialogs::ShowUpToDate(const QString& siteVer, const QString& installedVersion) {
    QMessageBox::information(FWindow, QStringLiteral("Qiv2"),
                             "You are using the latest version available.\r\n\r\nInstalled version: " +
                                 installedVersion + "\r\nAvailable version: " + siteVer);
}

void TUpdateDialogs::ShowUpdateCheckFailed() {
    QMessageBox::warning(
        FWindow, QStringLiteral("Qiv2"),
        QStringLiteral("Unable to check for updates right now.\r\n\r\nPlease try again later."));
}

void TUpdateDialogs::Close() {
    FUpdateDialogChannel->close();
    StopUpdateChecks(kUpdateCheckStopWaitMs);
}
