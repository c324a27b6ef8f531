// The tray icon with its menu, the watchdog that keeps it there, and sleep and resume.
#include "log/LogHelper.h"
#include "ui/main/Main.h"
#include "ui/main/MainTabs.h"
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

// At one tick per 10 s and three restore attempts, the window comes back after about 30 s without
// an icon.
constexpr int kTrayWatchdogMs = 10000;
constexpr int kTrayRestoreAttempts = 3;
// Tip and balloon texts are cut to these lengths with QString::left before they reach the tray.
constexpr int kToolTipMax = 127;
constexpr int kBalloonTitleMax = 63;
constexpr int kBalloonTextMax = 255;

void stopTimer(QTimer* timer) {
    if (timer)
        timer->stop();
}

} // namespace

// The embedded resource is used when present. Otherwise the theme icon is used, and the style's
// computer icon stands in when the theme has none.
QIcon Qiv2Icon() {
    const QString resource = QStringLiteral(":/icons/qiv2.svg");
    if (QFile::exists(resource))
        return QIcon(resource);
    return QIcon::fromTheme(QStringLiteral("application-x-executable"),
                            QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
}

void TForm1::CreateTrayIcon() {
    // The menu, the tray setup and the power listener are made on the first call only. The state
    // resets and timer starts below run on every call.
    if (!PopupMenu1) {
        PopupMenu1 = new QMenu(this);
        PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
        const std::pair<const char*, QAction*> items[] = {
            {"mnuShowApp", PopupMenu1->addAction(QStringLiteral("Show app"), this, &TForm1::mnuShowAppClick)},
            {"mnuCheckAll",
             PopupMenu1->addAction(QStringLiteral("Check all"), this, &TForm1::mnuCheckAllClick)},
            {"mnuShowInfo", PopupMenu1->addAction(QStringLiteral("Info"), this, &TForm1::mnuShowInfoClick)},
            {"mnuExit", PopupMenu1->addAction(QStringLiteral("Exit app"), this, &TForm1::mnuExitClick)}};
        for (const auto& [name, action] : items)
            action->setObjectName(QLatin1String(name));
        if (FPlatform.Tray) {
            const QString tip = QFileInfo(GetExeFileName()).completeBaseName().left(kToolTipMax);
            // Both can arrive from the desktop until the icon is gone.
            FPlatform.Tray->Setup(Qiv2Icon(), tip, PopupMenu1,
                                  {[this] {
                                       if (!FDestroying)
                                           RestoreFromTray();
                                   },
                                   [this] {
                                       if (!FDestroying)
                                           TaskbarCreated();
                                   }});
        }
        // Like the tray callbacks, power events are ignored once FDestroying is set. true means
        // suspend and false means resume.
        if (FPlatform.PowerEvents)
            FPlatform.PowerEvents->Start([this](bool suspending) {
                if (FDestroying)
                    return;
                if (suspending)
                    HandleSuspend();
                else
                    HandleResume();
            });
    }
    // The icon counts as not shown, so the next SetTrayIconVisible(true) really calls Show.
    FTrayIconVisible = false;
    FForceExit = false;
    FResumeStabilizing = false;
    FTrayRestoreFailures = 0;
    if (!FTrayWatchdogTimer) {
        FTrayWatchdogTimer = new QTimer(this);
        FTrayWatchdogTimer->setInterval(kTrayWatchdogMs);
        connect(FTrayWatchdogTimer, &QTimer::timeout, this, &TForm1::TrayWatchdogTick);
    }
    // The watchdog runs from here on. Suspend and resume stop it, and ResumeStabilizedTick starts
    // it again.
    FTrayWatchdogTimer->start();
    if (!FResumeStabilizationTimer) {
        FResumeStabilizationTimer = new QTimer(this);
        FResumeStabilizationTimer->setSingleShot(true);
        // Never earlier than asked: the wait is the point.
        FResumeStabilizationTimer->setTimerType(Qt::PreciseTimer);
        FResumeStabilizationTimer->setInterval(ResumeStabilizationMs);
        connect(FResumeStabilizationTimer, &QTimer::timeout, this, &TForm1::ResumeStabilizedTick);
    }
}

void TForm1::DestroyTrayIcon() {
    // The pointers are nulled after deletion, so the null checks in stopTimer, HandleResume and
    // ResumeStabilizedTick skip them and CreateTrayIcon makes new ones.
    for (QTimer** timer : {&FResumeStabilizationTimer, &FTrayWatchdogTimer}) {
        if (*timer) {
            (*timer)->stop();
            delete *timer;
            *timer = nullptr;
        }
    }
    SetTrayIconVisible(false);
    if (FPlatform.PowerEvents)
        FPlatform.PowerEvents->Stop();
}

// The result says whether the icon is up. Hiding always returns true.
bool TForm1::SetTrayIconVisible(bool show) {
    ITrayIcon* tray = FPlatform.Tray.get();
    if (!show) {
        if (tray)
            tray->Hide();
        FTrayIconVisible = false;
        return true;
    }
    // A flag left set while the tray object is gone or not Alive is dropped, so Show is tried
    // again instead of true being returned unchecked.
    if (FTrayIconVisible && !(tray && tray->Alive())) {
        FTrayIconVisible = false;
        LogMessage(QStringLiteral("Tray icon state was stale; attempting to re-add it"), TLogLevel::Warn);
    }
    if (FTrayIconVisible)
        return true;
    const bool shown = tray && tray->Show();
    if (shown) {
        FTrayIconVisible = true;
        // Any success clears the watchdog's run of failures.
        FTrayRestoreFailures = 0;
    } else {
        LogMessage(QStringLiteral("Unable to add tray icon"), TLogLevel::Warn);
    }
    return shown;
}

void TForm1::HideToTray() {
    // The window is hidden only when the icon could be shown, so the app is never left with
    // neither.
    if (!SetTrayIconVisible(true))
        return;
    FSettingsWriter->SaveAccountsAndSettings();
    SetAppWindowsVisible(false);
    ShowTrayBalloon(QStringLiteral("Qiv2"), QStringLiteral("I'm in traybar, click to show"));
    LogMessage(QStringLiteral("Application hidden to tray"));
}

void TForm1::RestoreFromTray() {
    SetAppWindowsVisible(true);
    raise();
    activateWindow();
    // The icon and the window alternate: the icon goes when the window comes back.
    SetTrayIconVisible(false);
    LogMessage(QStringLiteral("Application restored from tray"));
}

void TForm1::ExitApp() {
    // FForceExit is set before close(), so the watchdog and ResumeStabilizedTick no longer act.
    FForceExit = true;
    SetTrayIconVisible(false);
    close();
}

void TForm1::ShowTrayBalloon(const QString& title, const QString& text) {
    // The balloon is shown only while the icon is believed visible.
    if (FTrayIconVisible && FPlatform.Tray)
        FPlatform.Tray->ShowMessage(title.left(kBalloonTitleMax), text.left(kBalloonTextMax));
}

void TForm1::SetAppWindowsVisible(bool visible) {
    // One window here: its visibility is also its entry in the task bar.
    if (visible) {
        // Clearing the minimized flag makes show() bring the window up normally rather than
        // leaving it minimized.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
    } else {
        hide();
    }
}

bool TForm1::AnyFormVisible() {
    // Windows and dialogs count; menus, tool tips and the tray's own balloon do not.
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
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

void TForm1::TrayWatchdogTick() {
    // The watchdog acts only when no exit is pending, no resume wait is running, no window is
    // shown and the icon is not confirmed alive.
    if (FForceExit || FResumeStabilizing || AnyFormVisible() ||
        (FTrayIconVisible && FPlatform.Tray && FPlatform.Tray->Alive()))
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
    // Three failed ticks in a row show the window. The counter is reset, so three more failures
    // are needed before this happens again.
    if (FTrayRestoreFailures >= kTrayRestoreAttempts) {
        LogMessage(QStringLiteral("Tray watchdog: showing main window to keep the application reachable."),
                   TLogLevel::Warn);
        FTrayRestoreFailures = 0;
        SetAppWindowsVisible(true);
        raise();
        activateWindow();
    }
}

void TForm1::TaskbarCreated() {
    LogMessage(QStringLiteral("Windows taskbar was recreated; refreshing tray icon."), TLogLevel::Warn);
    // The flag is dropped so Show is really called. While the resume wait runs,
    // ResumeStabilizedTick adds the icon instead.
    FTrayIconVisible = false;
    if (!AnyFormVisible() && !FResumeStabilizing)
        SetTrayIconVisible(true);
}

void TForm1::HandleSuspend() {
    LogMessage(QStringLiteral("Windows suspend detected; pausing timers and requesting worker cancellation."),
               TLogLevel::Warn);
    // This flag holds off the watchdog and TaskbarCreated until ResumeStabilizedTick clears it.
    FResumeStabilizing = true;
    FRefresh->Pause();
    stopTimer(FTrayWatchdogTimer);
    stopTimer(FResumeStabilizationTimer);
    // Cancellation comes after Pause, so the timer cannot start a new run meanwhile.
    FRefresh->SignalRefreshStop();
}

void TForm1::HandleResume() {
    LogMessage(QStringLiteral("Windows resume detected; delaying tray and refresh restart."),
               TLogLevel::Warn);
    // Resume repeats the suspend's pause, so the state is the same whether or not a suspend event
    // was seen.
    FResumeStabilizing = true;
    FRefresh->Pause();
    stopTimer(FTrayWatchdogTimer);
    // The desktop may have lost the icon while the machine slept.
    FTrayIconVisible = false;
    // Each resume event starts the wait again.
    if (FResumeStabilizationTimer) {
        FResumeStabilizationTimer->stop();
        FResumeStabilizationTimer->setInterval(ResumeStabilizationMs);
        FResumeStabilizationTimer->start();
    }
}

void TForm1::ResumeStabilizedTick() {
    stopTimer(FResumeStabilizationTimer);
    // On exit or destruction the pause is left in place and nothing restarts.
    if (FForceExit || FDestroying)
        return;
    LogMessage(
        QStringLiteral("Windows resume stabilization completed; restoring tray watchdog and refresh timer."));
    FResumeStabilizing = false;
    // EndPause must come first: UpdateRefreshTimer keeps the timer off while paused.
    FRefresh->EndPause();
    if (!AnyFormVisible())
        SetTrayIconVisible(true);
    if (FTrayWatchdogTimer)
        FTrayWatchdogTimer->start();
    // During a run the timer is left alone; HideUpdateProgressUI re-arms it at the end of the run.
    if (!FRefresh->Updating())
        FRefresh->UpdateRefreshTimer();
}

void TForm1::mnuShowAppClick() {
    RestoreFromTray();
}

void TForm1::mnuCheckAllClick() {
    RefreshAllMailboxes();
}

void TForm1::mnuShowInfoClick() {
    RestoreFromTray();
    // The window is shown first, then switched to the Info page.
    FTabs->setCurrentWidget(tabInfo);
}

void TForm1::mnuExitClick() {
    ExitApp();
}
