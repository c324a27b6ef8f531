/*
 * Builds the Settings tab and copies each change straight into TheSettings and the accounts file
 * through the writer. The constructor only lays out the widgets. Connect hands over the refresh
 * controller and the writer that the handlers use, and it is also where the handlers are bound, so
 * none can run before both are set. LoadSettingsToUI, ShowInterval and the keyring reload set the
 * controls under FLoadingSettings, which each handler checks first, so filling a control writes
 * nothing back. The import and export buttons are only passed on as signals.
 */
#include "ui/main/SettingsPage.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Secrets.h"
#include "storage/SecretsStoreSwitch.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Controls carry their design names as object names, for tests and tools that look for them.
template <typename T> T* named(T* object, const char* name) {
    // Returns the same pointer, so a control can be created and named in one expression.
    object->setObjectName(QLatin1String(name));
    return object;
}

} // namespace

TSettingsPage::TSettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tabSettings"));
    auto* settingsLayout = new QVBoxLayout(this);
    auto* expCheck = named(new QGroupBox(QStringLiteral("Mailboxes check"), this), "expCheck");
    auto* checkForm = new QFormLayout(expCheck);
    spnRefreshInterval = named(new QSpinBox(expCheck), "spnTimeout");
    // 1 to 9999 minutes; the 30 stands only until LoadSettingsToUI sets the saved value.
    spnRefreshInterval->setRange(1, 9999);
    spnRefreshInterval->setValue(30);
    spnTreshold = named(new QSpinBox(expCheck), "spnTreshold");
    // A percentage, compared with whole percentages from 0 to 100.
    spnTreshold->setRange(0, 100);
    spnTreshold->setValue(80);
    for (QSpinBox* s : {spnRefreshInterval, spnTreshold}) {
        // One change when the value is settled, not one per typed digit: each change writes the file.
        s->setKeyboardTracking(false);
        // The filter lets Return or Enter settle a typed value, which keyboard tracking would
        // otherwise hold back until focus leaves the box.
        s->installEventFilter(this);
    }
    // Each spin box is named by the label beside it.
    auto* lblRefreshInterval =
        named(new QLabel(QStringLiteral("refresh interval in minutes"), expCheck), "lblRefreshInterval");
    lblRefreshInterval->setBuddy(spnRefreshInterval);
    auto* lblTreshold =
        named(new QLabel(QStringLiteral("occupation (%) treshold for alert"), expCheck), "lblTreshold");
    lblTreshold->setBuddy(spnTreshold);
    // The spin box goes in the label column and the text in the field column, so each number sits
    // to the left of its text.
    checkForm->addRow(spnRefreshInterval, lblRefreshInterval);
    checkForm->addRow(spnTreshold, lblTreshold);
    settingsLayout->addWidget(expCheck);
    // Hide in tray and autostart work on the Linux desktop too.
    expWindows = named(new QGroupBox(QStringLiteral("Desktop settings"), this), "expWindows");
    auto* windowsLayout = new QVBoxLayout(expWindows);
    swtMinimized = named(new QCheckBox(QStringLiteral("hide in tray"), expWindows), "swtMinimized");
    swtAutostart = named(new QCheckBox(QStringLiteral("autostart at login"), expWindows), "swtAutostart");
    chkKeyring = named(new QCheckBox(QStringLiteral("keep passwords in the desktop keyring"), expWindows),
                       "chkKeyring");
    auto* btnDrwImport =
        named(new QPushButton(QStringLiteral(" Import mailboxes file"), expWindows), "btnDrwImport");
    btnDrwImport->setToolTip(QStringLiteral("Import"));
    auto* btnDrwExport =
        named(new QPushButton(QStringLiteral(" Export mailboxes file"), expWindows), "btnDrwExport");
    btnDrwExport->setToolTip(QStringLiteral("Export"));
    // The list mixes check box and button pointers, so its element type has to be named: a plain
    // braced list could not deduce one.
    for (QWidget* w :
         std::initializer_list<QWidget*>{swtMinimized, swtAutostart, chkKeyring, btnDrwImport, btnDrwExport})
        windowsLayout->addWidget(w);
    settingsLayout->addWidget(expWindows);
    // The stretch keeps both groups at the top of the tab.
    settingsLayout->addStretch(1);
    connect(btnDrwImport, &QPushButton::clicked, this, &TSettingsPage::ImportClicked);
    connect(btnDrwExport, &QPushButton::clicked, this, &TSettingsPage::ExportClicked);
}

// The handlers use FRefresh and FWriter without checking them, which is safe only because they are
// connected here, after both are set.
void TSettingsPage::Connect(TRefreshController& refresh, TSettingsWriter& writer) {
    FRefresh = &refresh;
    FWriter = &writer;
    connect(spnRefreshInterval, &QSpinBox::valueChanged, this, &TSettingsPage::spnRefreshIntervalChange);
    connect(spnTreshold, &QSpinBox::valueChanged, this, &TSettingsPage::spnTresholdChange);
    connect(swtMinimized, &QCheckBox::toggled, this, &TSettingsPage::swtMinimizedSwitch);
    connect(swtAutostart, &QCheckBox::toggled, this, &TSettingsPage::swtAutostartSwitch);
    connect(chkKeyring, &QCheckBox::toggled, this, &TSettingsPage::chkKeyringSwitch);
}

// The loading flag is restored to its old value rather than cleared, so a call made during
// LoadSettingsToUI does not end that load early. setValue still emits valueChanged, but the
// handler sees the flag and neither saves nor resets the timer.
void TSettingsPage::ShowInterval(int minutes) {
    if (spnRefreshInterval->value() != minutes) {
        const bool previous = FLoadingSettings;
        FLoadingSettings = true;
        spnRefreshInterval->setValue(minutes);
        FLoadingSettings = previous;
    }
}

bool TSettingsPage::HideInTrayOn() const {
    // Falls back to the stored setting when the check box does not exist.
    return swtMinimized ? swtMinimized->isChecked() : TheSettings.startMinimized;
}

// Return and keypad Enter commit the typed text through interpretText, which emits valueChanged
// once. Returning true consumes the key so it goes no further, and clearing focus shows that the
// value is settled.
bool TSettingsPage::eventFilter(QObject* watched, QEvent* event) {
    // Return settles the typed value, as leaving the box does.
    if (event->type() == QEvent::KeyPress && (watched == spnRefreshInterval || watched == spnTreshold)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            auto* spin = static_cast<QSpinBox*>(watched);
            spin->interpretText();
            spin->clearFocus();
            return true;
        }
    }
    // Every other event, and every other watched object, goes to the base class.
    return QWidget::eventFilter(watched, event);
}

void TSettingsPage::LoadSettingsToUI() {
    LogMessage(QStringLiteral("LoadSettingsToUI started: TheSettings.OccupationThreshold=%1, "
                              "TheSettings.RefreshInMinutes=%2, startMinimized=%3, autoStart=%4")
                   .arg(TheSettings.OccupationThreshold)
                   .arg(TheSettings.RefreshInMinutes)
                   .arg(BoolText(TheSettings.startMinimized), BoolText(TheSettings.autoStart)));
    FLoadingSettings = true;
    // The stored values are replaced with their in-force forms before they reach the boxes, so
    // what the boxes show and what a later save writes agree.
    TheSettings.OccupationThreshold = TheSettings.OccupationThresholdInForce();
    TheSettings.RefreshInMinutes = TheSettings.RefreshInMinutesInForce();
    spnTreshold->setValue(TheSettings.OccupationThreshold);
    swtMinimized->setChecked(TheSettings.startMinimized);
    swtAutostart->setChecked(TheSettings.autoStart);
    spnRefreshInterval->setValue(TheSettings.RefreshInMinutes);
    // The keyring box is loaded under the same flag, so its toggled signal does not move the
    // secrets.
    LoadKeyringSwitch();
    FLoadingSettings = false;
    // The spin values are logged as doubles with two decimals: a threshold of 80 appears as
    // "80.00".
    LogMessage(QStringLiteral("LoadSettingsToUI completed: spnTreshold.Value=%1, spnTimeout.Value=%2, "
                              "swtMinimized.IsChecked=%3, swtAutostart.IsChecked=%4")
                   .arg(double(spnTreshold->value()), 0, 'f', 2)
                   .arg(double(spnRefreshInterval->value()), 0, 'f', 2)
                   .arg(BoolText(swtMinimized->isChecked()), BoolText(swtAutostart->isChecked())));
}

// A new interval restarts the refresh timer before the file is written, so the timer uses the new
// value even if the save fails.
void TSettingsPage::spnRefreshIntervalChange() {
    if (FLoadingSettings)
        return;
    TheSettings.RefreshInMinutes = spnRefreshInterval->value();
    FRefresh->UpdateRefreshTimer();
    FWriter->WriteAccountsFile();
}

void TSettingsPage::spnTresholdChange() {
    if (FLoadingSettings)
        return;
    TheSettings.OccupationThreshold = spnTreshold->value();
    FWriter->WriteAccountsFile();
}

void TSettingsPage::swtMinimizedSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.startMinimized = swtMinimized->isChecked();
    FWriter->WriteAccountsFile();
}

// The autostart entry is synced before the file is written; a failed sync is only logged by the
// writer.
void TSettingsPage::swtAutostartSwitch() {
    if (FLoadingSettings)
        return;
    TheSettings.autoStart = swtAutostart->isChecked();
    FWriter->SyncAutostart();
    FWriter->WriteAccountsFile();
}

// An empty reason means the keyring can be used. A non-empty one disables the box and shows the
// reason in its tooltip after "The desktop keyring cannot be used: ".
void TSettingsPage::LoadKeyringSwitch() {
    const QString unavailable = KeyringUnavailableReason();
    chkKeyring->setChecked(SecretsInKeyring());
    chkKeyring->setEnabled(unavailable.isEmpty());
    chkKeyring->setToolTip(unavailable.isEmpty() ? QString()
                                                 : "The desktop keyring cannot be used: " + unavailable);
}

// A failed switch shows a warning and goes no further. In either case the box is reloaded from the
// store actually in force, so after a failure the tick goes back. The flag around the reload keeps
// setChecked's toggled signal from calling this handler again.
void TSettingsPage::chkKeyringSwitch() {
    if (FLoadingSettings)
        return;
    try {
        SwitchSecretsStore(chkKeyring->isChecked());
    } catch (const std::exception& e) {
        QMessageBox::warning(window(), QStringLiteral("Qiv2"), ExceptionMessage(e));
    }
    FLoadingSettings = true;
    LoadKeyringSwitch();
    FLoadingSettings = false;
}
