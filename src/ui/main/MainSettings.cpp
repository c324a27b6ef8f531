// The settings tab and the saves of accounts and settings.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Secrets.h"
#include "ui/main/Main.h"
#include "ui/main/RefreshStatus.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QSpinBox>

void TForm1::LoadSettingsToUI() {
    LogMessage(QStringLiteral("LoadSettingsToUI started: TheSettings.OccupationThreshold=%1, "
                              "TheSettings.RefreshInMinutes=%2, startMinimized=%3, autoStart=%4")
                   .arg(TheSettings.OccupationThreshold)
                   .arg(TheSettings.RefreshInMinutes)
                   .arg(BoolText(TheSettings.startMinimized), BoolText(TheSettings.autoStart)));
    FLoadingSettings = true;
    TheSettings.OccupationThreshold = TheSettings.OccupationThresholdInForce();
    if (TheSettings.RefreshInMinutes < 1)
        TheSettings.RefreshInMinutes = 30;
    spnTreshold->setValue(TheSettings.OccupationThreshold);
    swtMinimized->setChecked(TheSettings.startMinimized);
    swtAutostart->setChecked(TheSettings.autoStart);
    spnRefreshInterval->setValue(TheSettings.RefreshInMinutes);
    LoadKeyringSwitch();
    FLoadingSettings = false;
    LogMessage(QStringLiteral("LoadSettingsToUI completed: spnTreshold.Value=%1, spnTimeout.Value=%2, "
                              "swtMinimized.IsChecked=%3, swtAutostart.IsChecked=%4")
                   .arg(double(spnTreshold->value()), 0, 'f', 2)
                   .arg(double(spnRefreshInterval->value()), 0, 'f', 2)
                   .arg(BoolText(swtMinimized->isChecked()), BoolText(swtAutostart->isChecked())));
}

void TForm1::spnRefreshIntervalChange() {
    if (FLoadingSettings)
        return;
    TheSettings.RefreshInMinutes = spnRefreshInterval->value();
    UpdateRefreshTimer();
    WriteAccountsFile();
}

void TForm1::spnTresholdChange() {
    if (FLoadingSettings)
        return;
    TheSettings.OccupationThreshold = spnTreshold->value();
    WriteAccountsFile();
}

void TForm1::swtMinimizedSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.startMinimized = swtMinimized->isChecked();
    WriteAccountsFile();
}

void TForm1::swtAutostartSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.autoStart = swtAutostart->isChecked();
    SyncAutostart();
    WriteAccountsFile();
}

void TForm1::LoadKeyringSwitch() {
    const QString unavailable = KeyringUnavailableReason();
    chkKeyring->setChecked(SecretsInKeyring());
    chkKeyring->setEnabled(unavailable.isEmpty());
    chkKeyring->setToolTip(unavailable.isEmpty() ? QString()
                                                 : "The desktop keyring cannot be used: " + unavailable);
}

void TForm1::chkKeyringSwitch() {
    if (FLoadingSettings)
        return;
    try {
        SwitchSecretsStore(chkKeyring->isChecked());
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("Qiv2"), ExceptionMessage(e));
    }
    FLoadingSettings = true;
    LoadKeyringSwitch();
    FLoadingSettings = false;
}

void TForm1::SyncSettings() {
    try {
        SyncAutostart();
    } catch (const std::exception& e) {
        LogMessage("Error syncing settings: " + ExceptionMessage(e), TLogLevel::Warn);
    }
}

void TForm1::SaveAccountsAndSettings() {
    try {
        SyncSettings();
        SaveAccountsToFile(GetAccountsFilePath());
        LogMessage(QStringLiteral("Accounts and settings saved successfully"));
        ShowSaveOutcome(QString(), false);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Error saving accounts and settings: " + message, TLogLevel::Error);
        // The caller goes on (a refresh runs on the accounts in memory); the file keeps its last state. The
        // timer saves at every refresh: one box for a run of failures, the status bar for all of them.
        ShowSaveOutcome(message, true);
    }
}

void TForm1::ShowSaveOutcome(const QString& failure, bool box) {
    if (FDestroying)
        return;
    const QString notSaved = QStringLiteral("Could not save the accounts file: ");
    if (failure.isEmpty()) {
        if (FSaveFailing && FStatus->Note().startsWith(notSaved))
            FStatus->ClearNote();
        FSaveFailing = false;
        return;
    }
    const bool first = !FSaveFailing;
    FSaveFailing = true;
    FStatus->ShowNote(notSaved + failure);
    if (first && box)
        QMessageBox::warning(this, QStringLiteral("Qiv2"), notSaved + failure);
}
