/*
 * Keeps the application reachable through the tray icon and holds refreshes back across system
 * sleep. CreateTrayIcon builds the menu and registers the desktop and power callbacks on its first
 * call only, and it resets the state and restarts the watchdog on every call; DestroyTrayIcon
 * deletes the timers, hides the icon and stops the power events. FTrayIconVisible is this side's
 * belief about the icon, and it is checked against ITrayIcon::Alive where that matters. Suspend
 * and resume pause the refresh controller; only ResumeStabilizedTick, after a resume has stayed
 * quiet for ResumeStabilizationMs, ends the pause and restarts the watchdog and the refresh timer.
 * FClosing stops every desktop and power callback from acting.
 */
#include "ui/main/TrayController.h"

#include "log/LogHelper.h"
#include "platform/PowerEvents.h"
#include "platform/TrayIcon.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QStyle>
#include <QTimer>

namespace {

// The watchdog checks every 10 s, and it shows the window after three failed restores in a row.
constexpr int kTrayWatchdogMs = 10000;
constexpr int kTrayRestoreAttempts = 3;
// Lengths that the tooltip, the balloon title and the balloon text are cut to with left().
constexpr int kToolTipMax = 127;
constexpr int kBalloonTitleMax = 63;
constexpr int kBalloonTextMax = 255;

// A null timer is allowed, since DestroyTrayIcon deletes the timers and sets their pointers to
// null.
void stopTimer(QTimer* timer) {
    if (timer)
        timer->stop();
}

} // namespace

// The bundled resource is used when present; otherwise the theme's icon, or failing that the
// style's computer icon.
QIcon Qiv2Icon() {
    const QString resource = QStringLiteral(":/icons/qiv2.svg");
    if (QFile::exists(resource))
        return QIcon(resource);
    return QIcon::fromTheme(QStringLiteral("application-x-executable"),
                            QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
}

TTrayController::TTrayController(ITrayIcon* tray, IPowerEvents* power, QWidget& window,
                                 TRefreshController& refresh, TSettingsWriter& writer)
    : QObject(&window), FTray(tray), FPower(power), FWindow(window), FRefresh(refresh), FWriter(writer) {}

void TTrayController::CreateTrayIcon() {
    // Menu, tray and power callbacks are set up on the first call only; later calls skip to the
    // state reset and the timers.
    if (!PopupMenu1) {
        PopupMenu1 = new QMenu(&FWindow);
        PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
        // The pairs keep each action with its object name, which is set once every action exists.
        const std::pair<const char*, QAction*> items[] = {
            {"mnuShowApp",
             PopupMenu1->addAction(QStringLiteral("Show app"), this, &TTrayController::mnuShowAppClick)},
            {"mnuCheckAll",
             PopupMenu1->addAction(QStringLiteral("Check all"), this, &TTrayController::CheckAllClicked)},
            {"mnuShowInfo",
             PopupMenu1->addAction(QStringLiteral("Info"), this, &TTrayController::mnuShowInfoClick)},
            {"mnuExit",
             PopupMenu1->addAction(QStringLiteral("Exit app"), this, &TTrayController::ExitClicked)}};
        for (const auto& [name, action] : items)
            action->setObjectName(QLatin1String(name));
        if (FTray) {
            // The tooltip is the executable's name without its extension, for example "qiv2" from
            // "qiv2.exe", cut to kToolTipMax characters.
            const QString tip = QFileInfo(GetExeFileName()).completeBaseName().left(kToolTipMax);
            // Both can arrive from the desktop until the icon is gone.
            FTray->Setup(Qiv2Icon(), tip, PopupMenu1,
                         {[this] {
                              if (!FClosing)
                                  RestoreFromTray();
                          },
                          [this] {
                              if (!FClosing)
                                  TaskbarCreated();
                          }});
        }
        // The power callback passes true on suspend and false on resume.
        if (FPower)
            FPower->Start([this](bool suspending) {
                if (FClosing)
                    return;
                if (suspending)
                    HandleSuspend();
                else
                    HandleResume();
            });
    }
    // Each call starts with no icon believed shown, no exit pending and no failures counted.
    FTrayIconVisible = false;
    FForceExit = false;
    FTrayRestoreFailures = 0;
    if (!FTrayWatchdogTimer) {
        FTrayWatchdogTimer = new QTimer(this);
        FTrayWatchdogTimer->setInterval(kTrayWatchdogMs);
        connect(FTrayWatchdogTimer, &QTimer::timeout, this, &TTrayController::TrayWatchdogTick);
    }
    // start() also restarts the watchdog when it is already running.
    FTrayWatchdogTimer->start();
    if (!FResumeStabilizationTimer) {
        FResumeStabilizationTimer = new QTimer(this);
        // The stabilization timer is only created here; HandleResume is what starts it.
        FResumeStabilizationTimer->setSingleShot(true);
        // Never earlier than asked: the wait is the point.
        FResumeStabilizationTimer->setTimerType(Qt::PreciseTimer);
        FResumeStabilizationTimer->setInterval(ResumeStabilizationMs);
        connect(FResumeStabilizationTimer, &QTimer::timeout, this, &TTrayController::ResumeStabilizedTick);
    }
}

void TTrayController::DestroyTrayIcon() {
    // Deleted timers are set to null so stopTimer and the resume path skip them, and so a later
    // CreateTrayIcon creates them again.
    for (QTimer** timer : {&FResumeStabilizationTimer, &FTrayWatchdogTimer}) {
        if (*timer) {
            (*timer)->stop();
            delete *timer;
            *timer = nullptr;
        }
    }
    SetTrayIconVisible(false);
    if (FPower)
        FPower->Stop();
}

// Hiding always succeeds. Showing trusts the flag only while the icon is alive: with the flag true
// but Alive false, the flag is cleared, a warning is logged and Show is tried again. The return
// value tells whether the icon is now shown.
bool TTrayController::SetTrayIconVisible(bool show) {
    ITrayIcon* tray = FTray;
    if (!show) {
        if (tray)
            tray->Hide();
        FTrayIconVisible = false;
        return true;
    }
    if (FTrayIconVisible && !(tray && tray->Alive())) {
        FTrayIconVisible = false;
        LogMessage(QStringLiteral("Tray icon state was stale; attempting to re-add it"), TLogLevel::Warn);
    }
    if (FTrayIconVisible)
        return true;
    // With no tray object there is no icon to show, so the result is false.
    const bool shown = tray && tray->Show();
    if (shown) {
        FTrayIconVisible = true;
        // A successful show resets the watchdog's count of failures.
        FTrayRestoreFailures = 0;
    } else {
        LogMessage(QStringLiteral("Unable to add tray icon"), TLogLevel::Warn);
    }
    return shown;
}

// The window is hidden only once the icon is shown, so it is never hidden with no way back. The
// accounts are saved before it goes.
void TTrayController::HideToTray() {
    if (!SetTrayIconVisible(true))
        return;
    FWriter.SaveAccountsAndSettings();
    SetAppWindowsVisible(false);
    ShowTrayBalloon(QStringLiteral("Qiv2"), QStringLiteral("I'm in traybar, click to show"));
    LogMessage(QStringLiteral("Application hidden to tray"));
}

void TTrayController::RestoreFromTray() {
    // The window is shown, raised and activated before the icon is hidden, so one of the two is
    // always reachable.
    SetAppWindowsVisible(true);
    FWindow.raise();
    FWindow.activateWindow();
    SetTrayIconVisible(false);
    LogMessage(QStringLiteral("Application restored from tray"));
}

void TTrayController::PrepareExit() {
    // FForceExit keeps the watchdog and the resume tick from bringing back the icon or the window.
    FForceExit = true;
    SetTrayIconVisible(false);
}

void TTrayController::ShowTrayBalloon(const QString& title, const QString& text) {
    // A balloon needs an icon believed shown; the title and the text are cut to their maximum
    // lengths.
    if (FTrayIconVisible && FTray)
        FTray->ShowMessage(title.left(kBalloonTitleMax), text.left(kBalloonTextMax));
}

void TTrayController::SetAppWindowsVisible(bool visible) {
    // One window here: its visibility is also its entry in the task bar.
    if (visible) {
        // Clearing only the minimized bit lets show() bring back a maximized window as maximized,
        // not as a minimized one.
        FWindow.setWindowState(FWindow.windowState() & ~Qt::WindowMinimized);
        FWindow.show();
    } else {
        FWindow.hide();
    }
}

bool TTrayController::AnyFormVisible() {
    // Windows and dialogs count; menus, tool tips and the tray's own balloon do not.
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        // windowType() is the type part of the flags: popups, tool tips and splash screens fall to
        // the default case and do not count.
        switch (w->windowType()) {
        case Qt::Window:
        case Qt::Dialog:
        case Qt::Sheet:
        case Qt::Drawer:
        case Qt::Tool:
            return true;
        default:
            break;
        }
    }
    return false;
}

void TTrayController::TrayWatchdogTick() {
    // Nothing to do while exiting, while paused, while a window is shown, or while the icon is
    // believed shown and is alive.
    if (FForceExit || FRefresh.Paused() || AnyFormVisible() || (FTrayIconVisible && FTray && FTray->Alive()))
        return;
    LogMessage(
        QStringLiteral("Tray watchdog: tray icon missing while all forms are hidden. Restoring tray icon..."),
        TLogLevel::Warn);
    if (SetTrayIconVisible(true)) {
        LogMessage(QStringLiteral("Tray watchdog: tray icon restored"));
        return;
    }
    ++FTrayRestoreFailures;
    LogMessage(QStringLiteral("Tray watchdog: unable to restore tray icon."), TLogLevel::Error);
    // Example: three ticks in a row that fail, about 30 s apart, show the window on the third and
    // reset the count, so the window is the way back.
    if (FTrayRestoreFailures >= kTrayRestoreAttempts) {
        LogMessage(QStringLiteral("Tray watchdog: showing main window to keep the application reachable."),
                   TLogLevel::Warn);
        FTrayRestoreFailures = 0;
        SetAppWindowsVisible(true);
        FWindow.raise();
        FWindow.activateWindow();
    }
}

void TTrayController::TaskbarCreated() {
    LogMessage(QStringLiteral("Windows taskbar was recreated; refreshing tray icon."), TLogLevel::Warn);
    // The rebuilt task bar no longer holds the icon, so the flag is cleared and the next show adds
    // the icon again instead of trusting the old state.
    FTrayIconVisible = false;
    if (!AnyFormVisible() && !FRefresh.Paused())
        SetTrayIconVisible(true);
}

void TTrayController::HandleSuspend() {
    LogMessage(QStringLiteral("Windows suspend detected; pausing timers and requesting worker cancellation."),
               TLogLevel::Warn);
    // The pause comes first so that no run or timer starts while the stop is signalled;
    // SignalRefreshStop only asks the worker to stop and does not wait.
    FRefresh.Pause();
    stopTimer(FTrayWatchdogTimer);
    stopTimer(FResumeStabilizationTimer);
    FRefresh.SignalRefreshStop();
}

void TTrayController::HandleResume() {
    LogMessage(QStringLiteral("Windows resume detected; delaying tray and refresh restart."),
               TLogLevel::Warn);
    // Pausing here too covers a resume event that arrives without a suspend before it.
    FRefresh.Pause();
    stopTimer(FTrayWatchdogTimer);
    // The desktop may have lost the icon while the machine slept.
    FTrayIconVisible = false;
    // Each resume event starts the wait again.
    if (FResumeStabilizationTimer) {
        FResumeStabilizationTimer->stop();
        // Setting the interval again picks up the current ResumeStabilizationMs before the wait
        // restarts.
        FResumeStabilizationTimer->setInterval(ResumeStabilizationMs);
        FResumeStabilizationTimer->start();
    }
}

void TTrayController::ResumeStabilizedTick() {
    stopTimer(FResumeStabilizationTimer);
    // An exit or close during the wait leaves everything stopped.
    if (FForceExit || FClosing)
        return;
    LogMessage(
        QStringLiteral("Windows resume stabilization completed; restoring tray watchdog and refresh timer."));
    // The pause must end before UpdateRefreshTimer, which keeps the timer off while paused.
    FRefresh.EndPause();
    if (!AnyFormVisible())
        SetTrayIconVisible(true);
    if (FTrayWatchdogTimer)
        FTrayWatchdogTimer->start();
    // While a run is on, the refresh timer is left as it is.
    if (!FRefresh.Updating())
        FRefresh.UpdateRefreshTimer();
}

void TTrayController::mnuShowAppClick() {
    RestoreFromTray();
}

void TTrayController::mnuShowInfoClick() {
    // The window is restored first, so it is already shown when InfoClicked is acted on.
    RestoreFromTray();
    emit InfoClicked();
}
