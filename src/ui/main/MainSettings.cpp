// The settings tab and the saves of accounts and settings.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Secrets.h"
#include "storage/SecretsStoreSwitch.h"
#include "ui/main/Main.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QSpinBox>

void TForm1::LoadSettingsToUI() {
    LogMessage(QStringLiteral("LoadSettingsToUI started: TheSettings.OccupationThreshold=%1, "
                              "TheSettings.RefreshInMinutes=%2, startMinimized=%3, autoStart=%4")
                   .arg(TheSettings.OccupationThreshold)
                   .arg(TheSettings.RefreshInMinutes)
                   .arg(BoolText(TheSettings.startMinimized), BoolText(TheSettings.autoStart)));
    // The flag makes the change handlers below return early while setValue and setChecked fire
    // them, so loading neither writes the accounts file nor re-arms the refresh timer.
    FLoadingSettings = true;
    // The stored fields take the in-force values before the controls show them, so the spin boxes
    // and later saves hold the same numbers UpdateRefreshTimer reads through
    // RefreshInMinutesInForce.
    TheSettings.OccupationThreshold = TheSettings.OccupationThresholdInForce();
    TheSettings.RefreshInMinutes = TheSettings.RefreshInMinutesInForce();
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
    // The field is assigned first because UpdateRefreshTimer reads the interval from TheSettings,
    // not from the spin box.
    TheSettings.RefreshInMinutes = spnRefreshInterval->value();
    FRefresh->UpdateRefreshTimer();
    FSettingsWriter->WriteAccountsFile();
}

void TForm1::spnTresholdChange() {
    if (FLoadingSettings)
        return;
    TheSettings.OccupationThreshold = spnTreshold->value();
    FSettingsWriter->WriteAccountsFile();
}

void TForm1::swtMinimizedSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.startMinimized = swtMinimized->isChecked();
    FSettingsWriter->WriteAccountsFile();
}

void TForm1::swtAutostartSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.autoStart = swtAutostart->isChecked();
    FSettingsWriter->SyncAutostart();
    FSettingsWriter->WriteAccountsFile();
}

void TForm1::LoadKeyringSwitch() {
    const QString unavailable = KeyringUnavailableReason();
    chkKeyring->setChecked(SecretsInKeyring());
    // An empty reason means the keyring can be used; any other text disables the box and is shown
    // in its tool tip.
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
    // Without the flag, setChecked in LoadKeyringSwitch would re-enter chkKeyringSwitch and try a
    // second switch.
    FLoadingSettings = true;
    LoadKeyringSwitch();
    FLoadingSettings = false;
}
