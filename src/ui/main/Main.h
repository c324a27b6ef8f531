#pragma once

#include "model/MailAccountClass.h"
#include "platform/PlatformServices.h"

#include <QMainWindow>

class THistoryPresenter;
class TInfoPage;
class TMailboxesPage;
class TMainTabs;
class TQuotaAlerts;
class TRefreshController;
class TSettingsPage;
class TSettingsWriter;
class TSideDrawer;
class TTrayController;
class TUpdateDialogs;

// The main window: the composition root of its parts (the side drawer, the pages, the status bar, the
// refresh, the tray, the history, the alerts, saving, import and export, the update dialogs), the window's
// life cycle, the commands and shortcuts that span pages, and a check's result on its way to the grid and
// the alerts. GUI thread.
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
    // A provider replaced a refresh token (a check or a connection test used it): every account holding the
    // old one, and the editor, get the new one, saved at once. GUI thread; RefreshTokenRotated posts here.
    void ApplyRotatedRefreshToken(const QString& oldToken, const QString& newToken);
    void WatchRotatedRefreshTokens(bool on);

    // Commands and shortcuts.
    // A drawer's page button: the page, and the drawer closed.
    void DrawerTabClick(QWidget* tab);
    void btnDrwEditClick();
    void btnDrwExitClick();
    void btnDrwHistoryClick();
    // key: a Qt::Key; modifiers as the key event carries them.
    void FormKeyUp(int key, Qt::KeyboardModifiers modifiers);
    void TabMainChange();
    // Add (index -1) and Edit: the account editor for an account; kKeepEditorIndex (Edit without a current
    // row) opens it on the account it had before.
    static constexpr int kKeepEditorIndex = -2;
    void OpenAccountEditor(int index);

    // The tutorial: by itself at the first showing (manual false), or from "start tutorial".
    void ShowTutorial(bool manual);

    // The parts; the pages carry their design names, also as object names.
    TSideDrawer* FDrawer = nullptr;
    TMainTabs* FTabs = nullptr;
    TMailboxesPage* tabMailboxes = nullptr;
    TSettingsPage* tabSettings = nullptr;
    TInfoPage* tabInfo = nullptr;
    TSettingsWriter* FSettingsWriter = nullptr;
    TRefreshController* FRefresh = nullptr;
    TTrayController* FTray = nullptr;
    TUpdateDialogs* FUpdateDialogs = nullptr;

    bool FTutorialStartupChecked = false;

    TPlatformServices FPlatform;
    bool FDestroyed = false;
    THistoryPresenter* FHistory = nullptr;
    TQuotaAlerts* FAlerts = nullptr;
};
