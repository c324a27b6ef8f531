#pragma once

#include <QIcon>
#include <QObject>

class IPowerEvents;
class ITrayIcon;
class QMenu;
class QTimer;
class QWidget;
class TRefreshController;
class TSettingsWriter;

// The tray icon with its menu, the watchdog that keeps it there while every window is hidden, and sleep and
// resume: the refresh pauses from the suspend until the system has settled after waking. GUI thread.
class TTrayController : public QObject {
    Q_OBJECT
public:
    // tray, power: none where the desktop has them not. window: the window hidden to the tray and shown
    // again, and the menu's parent.
    TTrayController(ITrayIcon* tray, IPowerEvents* power, QWidget& window, TRefreshController& refresh,
                    TSettingsWriter& writer);

    // The menu, the desktop's and the system's events, and the watchdog.
    void CreateTrayIcon();
    // The window is going: from now on the desktop's and the system's events are ignored.
    void Close() { FClosing = true; }
    void DestroyTrayIcon();

    bool SetTrayIconVisible(bool show);
    bool TrayIconVisible() const { return FTrayIconVisible; }
    void HideToTray();
    void RestoreFromTray();
    // The exit command: the icon goes, and hiding in the tray no longer holds a close.
    void PrepareExit();
    bool ForceExit() const { return FForceExit; }
    static bool AnyFormVisible();

signals:
    void CheckAllClicked();
    // Info in the menu: the window is shown again first.
    void InfoClicked();
    void ExitClicked();

private:
    // Tests reach the state that no control shows through it.
    friend class MainWindowProbe;

    void ShowTrayBalloon(const QString& title, const QString& text);
    void SetAppWindowsVisible(bool visible);
    void TrayWatchdogTick();
    void ResumeStabilizedTick();
    // A tray host that came back: the desktop's own tray was restarted.
    void TaskbarCreated();
    void HandleSuspend();
    void HandleResume();
    void mnuShowAppClick();
    void mnuShowInfoClick();

    ITrayIcon* FTray;
    IPowerEvents* FPower;
    QWidget& FWindow;
    TRefreshController& FRefresh;
    TSettingsWriter& FWriter;
    // The tray icon's menu.
    QMenu* PopupMenu1 = nullptr;
    bool FTrayIconVisible = false;
    QTimer* FTrayWatchdogTimer = nullptr;
    QTimer* FResumeStabilizationTimer = nullptr;
    int FTrayRestoreFailures = 0;
    bool FForceExit = false;
    bool FClosing = false;
    // The wait after a resume; tests shorten it.
    int ResumeStabilizationMs = 15000;
};

// The program's own icon (window, tray, launcher).
QIcon Qiv2Icon();
