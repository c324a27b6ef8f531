#pragma once

#include <QWidget>

class QCheckBox;
class QGroupBox;
class QSpinBox;
class TRefreshController;
class TSettingsWriter;

// The Settings tab (tabSettings): the refresh interval and the alert threshold, hiding in the tray,
// autostart, the keyring, and the import and export buttons. Each change is saved at once. GUI thread.
class TSettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit TSettingsPage(QWidget* parent);

    // refresh: the interval in force; writer: each change saved.
    void Connect(TRefreshController& refresh, TSettingsWriter& writer);
    // The settings into the controls, without saving them again.
    void LoadSettingsToUI();
    // The interval the refresh timer runs at, shown without saving it again.
    void ShowInterval(int minutes);
    bool HideInTrayOn() const;

signals:
    void ImportClicked();
    void ExportClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The keyring check box: the store in force, and why it cannot be used (disabled) when it cannot.
    void LoadKeyringSwitch();
    void spnRefreshIntervalChange();
    void spnTresholdChange();
    void swtMinimizedSwitch();
    void swtAutostartSwitch();
    // Moves the secrets between the accounts file and the desktop keyring; a failed move changes nothing.
    void chkKeyringSwitch();

    TRefreshController* FRefresh = nullptr;
    TSettingsWriter* FWriter = nullptr;
    QGroupBox* expWindows = nullptr;
    // The refresh interval in minutes; its design name (object name, log lines) is spnTimeout.
    QSpinBox* spnRefreshInterval = nullptr;
    QSpinBox* spnTreshold = nullptr;
    QCheckBox* swtMinimized = nullptr;
    QCheckBox* swtAutostart = nullptr;
    QCheckBox* chkKeyring = nullptr;
    // The controls are being set from the settings: their change handlers save nothing.
    bool FLoadingSettings = false;
};
