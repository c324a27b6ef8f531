#include "update/UpdateCheck.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "update/UpdateHelper.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QThread>
#include <QTime>

namespace {

// The running checks' threads. Only the application's thread adds, removes and deletes them.
QList<QThread*> gChecks;

void runCheckSteps(const QString& installedVersion, bool manualCheck, UpdateDialogChannel& dialogs) {
    const TUpdateCheckOutcome outcome = CheckForUpdate(installedVersion);
    switch (outcome.Result) {
    case TUpdateCheckOutcome::UpdateAvailable:
        dialogs.showUpdateAvailable(outcome.SiteVer, installedVersion);
        break;
    case TUpdateCheckOutcome::UpToDate:
        if (manualCheck)
            dialogs.showUpToDate(outcome.SiteVer, installedVersion);
        break;
    case TUpdateCheckOutcome::Failed:
        if (manualCheck)
            dialogs.showUpdateCheckFailed();
        break;
    }
}

} // namespace

TUpdateCheckOutcome CheckForUpdate(const QString& installedVersion) {
    LogMessage("Checking for Qiv2 updates at " + UpdateURL() + "...");
    TUpdateCheckOutcome outcome;
    outcome.SiteVer = FetchLatestVersion(&outcome.Failure);
    if (outcome.SiteVer.isEmpty())
        return outcome;
    if (IsNewerVersion(outcome.SiteVer, installedVersion)) {
        outcome.Result = TUpdateCheckOutcome::UpdateAvailable;
        LogMessage("Update available: " + outcome.SiteVer + " (installed: " + installedVersion + ")");
    } else {
        outcome.Result = TUpdateCheckOutcome::UpToDate;
        LogMessage("Qiv2 is up to date (installed: " + installedVersion + ", available: " + outcome.SiteVer +
                   ")");
    }
    return outcome;
}

template <typename Show> void UpdateDialogChannel::deliver(Show show) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    auto run = [this, &show] {
        if (!m_closed)
            show(*m_dialogs);
    };
    if (QThread::currentThread() == app->thread())
        run();
    else
        QMetaObject::invokeMethod(app, run, Qt::BlockingQueuedConnection);
}

void UpdateDialogChannel::showUpdateAvailable(const QString& siteVer, const QString& installedVersion) {
    deliver([&](IUpdateDialogs& d) { d.ShowUpdateAvailable(siteVer, installedVersion); });
}

void UpdateDialogChannel::showUpToDate(const QString& siteVer, const QString& installedVersion) {
    deliver([&](IUpdateDialogs& d) { d.ShowUpToDate(siteVer, installedVersion); });
}

void UpdateDialogChannel::showUpdateCheckFailed() {
    deliver([](IUpdateDialogs& d) { d.ShowUpdateCheckFailed(); });
}

void RunUpdateCheck(const QString& installedVersion, bool manualCheck,
                    std::shared_ptr<UpdateDialogChannel> dialogs) {
    if (UpdateHost().isEmpty())
        return;
    // Most automatic checks are not due; asking first spares them a thread.
    if (!manualCheck && !AutomaticCheckDue(QTime::currentTime()))
        return;
    const QString installed = NormalizeVersion(installedVersion);
    QThread* thread = QThread::create([installed, manualCheck, dialogs] {
        try {
            runCheckSteps(installed, manualCheck, *dialogs);
        } catch (const std::exception& e) {
            LogMessage("Update check error: " + ExceptionMessage(e), TLogLevel::Warn);
        }
    });
    gChecks << thread;
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), [thread] {
        gChecks.removeOne(thread);
        thread->wait();
        delete thread;
    });
    thread->start();
}

int RunningUpdateChecks() {
    return int(gChecks.size());
}

void StopUpdateChecks(int waitMs) {
    for (QThread* thread : std::as_const(gChecks))
        thread->requestInterruption();
    const QDeadlineTimer deadline(waitMs);
    // A check waiting in a hand-over is served; user input waits, as the program is ending.
    while (!gChecks.isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(5);
    }
}
