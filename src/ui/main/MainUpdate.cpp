// The update check: started at the window's creation and by "check update"; its dialogs.
#include "config/Configuration.h"
#include "config/ProgramVersion.h"
#include "ui/main/Main.h"
#include "update/UpdateHelper.h"

#include <QMessageBox>

void TForm1::StartAutomaticUpdateCheck(const QString& version) {
    // Unlike the manual check, this one passes false and makes no up-front test of the update
    // host.
    RunUpdateCheck(version, false, FUpdateDialogChannel);
}

void TForm1::StartManualUpdateCheck(const QString& version) {
    // With no host configured, a message names the configuration file and no check starts.
    if (UpdateHost().isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Qiv2"),
                                 "Update checks are not configured: set [Update] Host in " +
                                     GetConfigFilePath() + ".");
        return;
    }
    RunUpdateCheck(version, true, FUpdateDialogChannel);
}

void TForm1::btnCheckUpdateClick() {
    StartManualUpdateCheck(GetVersionString());
}

void TForm1::ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) {
    // The lines are split with \r\n, and the text lists the available version before the installed
    // one.
    const QString text = "A new version of Qiv2 is available.\r\n\r\nAvailable version: " + siteVer +
                         "\r\nInstalled version: " + installedVersion + "\r\n\r\nOpen " + UpdateHost() +
                         " in your browser?";
    QMessageBox box(QMessageBox::Information, QStringLiteral("Qiv2"), text,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() == QMessageBox::Yes)
        OpenWithShell("https://" + UpdateHost());
}

void TForm1::ShowUpToDate(const QString& siteVer, const QString& installedVersion) {
    // The dialog shows the installed version first, then the available one.
    QMessageBox::information(this, QStringLiteral("Qiv2"),
                             "You are using the latest version available.\r\n\r\nInstalled version: " +
                                 installedVersion + "\r\nAvailable version: " + siteVer);
}

void TForm1::ShowUpdateCheckFailed() {
    QMessageBox::warning(
        this, QStringLiteral("Qiv2"),
        QStringLiteral("Unable to check for updates right now.\r\n\r\nPlease try again later."));
}
