#pragma once

#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "platform/PlatformServices.h"
#include "ui/history/HistoryWindow.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <memory>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QThread;
class QTimer;
class QToolButton;
class TAccountsTransfer;
class THistoryPresenter;
class TInfoPage;
class TMailboxesPage;
class TMainTabs;
class TQuotaAlerts;
class TRefreshController;
class TRefreshStatus;
class TSettingsWriter;
class TSideDrawer;
class TTrayController;
class TUpdateDialogs;

// The main window: the mailbox grid, the settings tab, the side drawer and the status bar, the refresh
// engine that feeds the grid, and the window's life cycle. Everything here runs on the GUI thread,
// except the few routines marked as hand-overs, which a worker may call. The refresh worker sees the
// window only as its sink.
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(TPlatformServices services, QWidget* parent = nullptr);
    ~TForm1() override;

    // Runs once, from the owner before deleting the window or else from the destructor.
    void FormDestroy();
    // The desktop's opener; the account editor opens the sign-in page with it.
    IShellOpener* ShellOpener() const { return FPlatform.Shell.get(); }
    // The exit command: closes the window whatever "hide in tray" says, and so ends the program.
    void ExitApp();

    // A check's result into its row, and its alerts (GUI thread; a refresh reaches it through its sink).
    void UI_UpdateRow(int row, const TQuota& quota, const QString& errorText);

signals:
    // The close went through: the program ends (hidden windows alone do not end it).
    void Closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Tests reach the state that no control shows through it.
    friend class MainWindowProbe;

    // Life cycle.
    void FormCreate();
    void BuildControls();
    void FormShow();
    bool FormCloseQuery();
    // At the first showing: wide enough for the grid's columns, as far as the screen allows.
    void FitWidthToGrid();

    // Refresh.
    void RefreshAllMailboxes();
    void btnDrwHistoryClick();
    // A provider replaced a refresh token (a check or a connection test used it): every account holding the
    // old one, and the editor, get the new one, saved at once. GUI thread; RefreshTokenRotated posts here.
    void ApplyRotatedRefreshToken(const QString& oldToken, const QString& newToken);
    void WatchRotatedRefreshTokens(bool on);

    // Settings tab.
    void LoadSettingsToUI();
    // The keyring check box: the store in force, and why it cannot be used (disabled) when it cannot.
    void LoadKeyringSwitch();
    void spnRefreshIntervalChange();
    void spnTresholdChange();
    void swtMinimizedSwitch();
    void swtAutostartSwitch();
    // Moves the secrets between the accounts file and the desktop keyring; a failed move changes nothing.
    void chkKeyringSwitch();
    bool HideInTrayOn() const;

    // Commands and shortcuts.
    // A drawer's page button: the page, and the drawer closed.
    void DrawerTabClick(QWidget* tab);
    void btnDrwEditClick();
    void btnDrwExitClick();
    // key: a Qt::Key; modifiers as the key event carries them.
    void FormKeyUp(int key, Qt::KeyboardModifiers modifiers);
    void TabMainChange();
    // Add (index -1) and Edit: the account editor for an account; kKeepEditorIndex (Edit without a current
    // row) opens it on the account it had before.
    static constexpr int kKeepEditorIndex = -2;
    void OpenAccountEditor(int index);

    // The tutorial: by itself at the first showing (manual false), or from "start tutorial".
    void ShowTutorial(bool manual);

    // Controls that the window changes after building them, by their design names. Every control also
    // carries its design name as its object name.
    TSideDrawer* FDrawer = nullptr;
    TMainTabs* FTabs = nullptr;
    TMailboxesPage* tabMailboxes = nullptr;
    QWidget* tabSettings = nullptr;
    TInfoPage* tabInfo = nullptr;
    QGroupBox* expWindows = nullptr;
    // The refresh interval in minutes; its design name (object name, log lines) is spnTimeout.
    QSpinBox* spnRefreshInterval = nullptr;
    QSpinBox* spnTreshold = nullptr;
    QCheckBox* swtMinimized = nullptr;
    QCheckBox* swtAutostart = nullptr;
    QCheckBox* chkKeyring = nullptr;
    TRefreshStatus* FStatus = nullptr;
    TSettingsWriter* FSettingsWriter = nullptr;
    TRefreshController* FRefresh = nullptr;
    TTrayController* FTray = nullptr;
    TAccountsTransfer* FTransfer = nullptr;
    TUpdateDialogs* FUpdateDialogs = nullptr;

    // State fields.
    bool FLoadingSettings = false;
    bool FTutorialStartupChecked = false;

    TPlatformServices FPlatform;
    bool FDestroying = false;
    bool FDestroyed = false;
    THistoryPresenter* FHistory = nullptr;
    TQuotaAlerts* FAlerts = nullptr;
};
