#pragma once

#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "platform/PlatformServices.h"
#include "ui/history/HistoryWindow.h"
#include "ui/main/MailboxGrid.h"
#include "update/UpdateCheck.h"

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
class THistoryPresenter;
class TMainTabs;
class TQuotaAlerts;
class TRefreshController;
class TRefreshStatus;
class TSettingsWriter;
class TSideDrawer;
class TTrayController;

// The main window: the mailbox grid, the settings tab, the side drawer and the status bar, the refresh
// engine that feeds the grid, and the window's life cycle. Everything here runs on the GUI thread,
// except the few routines marked as hand-overs, which a worker may call. The refresh worker sees the
// window only as its sink, an update check only through its dialog channel.
class TForm1 : public QMainWindow, public IUpdateDialogs {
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

    // An update check's dialogs (GUI thread; a check reaches them through FUpdateDialogChannel).
    void ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) override;
    void ShowUpToDate(const QString& siteVer, const QString& installedVersion) override;
    void ShowUpdateCheckFailed() override;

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
    // A provider replaced a refresh token (a check or a connection test used it): every account holding the
    // old one, and the editor, get the new one, saved at once. GUI thread; RefreshTokenRotated posts here.
    void ApplyRotatedRefreshToken(const QString& oldToken, const QString& newToken);
    void WatchRotatedRefreshTokens(bool on);

    void btnDrwHistoryClick();
    void ListaContextMenu(const QPoint& position);

    // Grid.
    void FillMailboxGrid();
    void ListaCellClick(int column, int row);
    void ListaSelChanged();
    void ListaHeaderClick(int column);
    void SortMailboxesByColumn(int column);
    bool IsMailboxRowSelected(int row) const;
    void ClearMailboxSelection();
    void SelectSingleMailboxRow(int row);
    void SelectMailboxRange(int rowA, int rowB);
    void ToggleMailboxRow(int row);
    // The keyboard's way to the multi-selection: Ctrl+Space toggles the current row; Shift with a move key
    // selects from the anchor, Ctrl with one moves the current row and keeps the selection.
    void ListaRowToggled(int row);
    void ListaRowMoved(int row, bool extend);
    static bool IsCtrlDown();
    static bool IsShiftDown();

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
    void DeleteSelectedMailboxes();
    // Checks the current row, which the double click's first press has made the clicked one.
    void ListaCellDblClick();
    // key: a Qt::Key; modifiers as the key event carries them.
    void FormKeyUp(int key, Qt::KeyboardModifiers modifiers);
    void TabMainChange();
    // Add (index -1) and Edit: the account editor for an account; kKeepEditorIndex (Edit without a current
    // row) opens it on the account it had before.
    static constexpr int kKeepEditorIndex = -2;
    void OpenAccountEditor(int index);

    // Info tab, help and about.
    void InitInfoTab();
    void UpdateLogMemo();
    void btnHelpClick();
    void ShowHelpError(const QString& message);
    // Hands a path or web address to the desktop and returns at once; a refusal is logged at WARN and, while
    // the window lives, answered with.
    void OpenWithShell(const QString& pathOrAddress, TShellVerdict answered = {});

    // The tutorial: by itself at the first showing (manual false), or from "start tutorial".
    void ShowTutorial(bool manual);
    void btnTutorialClick();
    // Steps that belong to the update check and the account editor.
    void StartAutomaticUpdateCheck(const QString& version);
    void StartManualUpdateCheck(const QString& version);
    void btnCheckUpdateClick();
    void btnDrwImportClick();
    void btnDrwExportClick();

    // Controls that the window changes after building them, by their design names. Every control also
    // carries its design name as its object name.
    TSideDrawer* FDrawer = nullptr;
    TMainTabs* FTabs = nullptr;
    QWidget* tabMailboxes = nullptr;
    QWidget* tabSettings = nullptr;
    QWidget* tabInfo = nullptr;
    TMailboxGrid* Lista = nullptr;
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
    // The Info tab.
    QLabel* imgInfo = nullptr;
    QPlainTextEdit* memoInfo = nullptr;
    QCheckBox* chkShowLog = nullptr;
    QPushButton* btnCheckUpdate = nullptr;
    QPushButton* btnTutorial = nullptr;
    QPushButton* btnHelp = nullptr;
    QPlainTextEdit* MemoLog = nullptr;

    // State fields.
    bool FLoadingSettings = false;
    bool FTutorialStartupChecked = false;
    QList<int> FSelectedMailboxRows;
    int FSelectionAnchorRow = -1;
    bool FUpdatingMailboxSelection = false;
    int FSortColumnIndex = 2;
    bool FSortAscending = true;

    TPlatformServices FPlatform;
    // Shared with every update check; closed at destruction, so a check's dialog never outlives the window.
    std::shared_ptr<UpdateDialogChannel> FUpdateDialogChannel = std::make_shared<UpdateDialogChannel>(this);
    bool FDestroying = false;
    bool FDestroyed = false;
    THistoryPresenter* FHistory = nullptr;
    TQuotaAlerts* FAlerts = nullptr;
    // The Info tab's log memo as the log's on-screen sink; removed again when the window goes.
    std::unique_ptr<ILogMemoSink> FLogMemoSink;
};
