/*
 * Runs quota checks on a worker thread and keeps the GUI status in step. StartRefreshQuota copies
 * the chosen accounts into a shared snapshot and starts a QThread running RefreshWorker, which
 * writes each result to a thread-local history store. UpdateProgressCaption, UI_UpdateRow and
 * HideUpdateProgressUI keep their arguments in FQueued fields and run closures through
 * HandOverAndWait that update the status and emit signals. FUpdating marks a run from start until
 * the end hand-over, while FPaused and FClosing block new runs or re-arming. Stops go through the
 * cancel flag, thread interruption and the global cancellation token.
 */
#include "ui/main/RefreshController.h"

#include "history/HistoryStore.h"
#include "imap/CancellationToken.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "refresh/RefreshWorker.h"
#include "storage/Secrets.h"
#include "ui/common/HandOver.h"
#include "ui/main/RefreshStatus.h"
#include "ui/main/SettingsWriter.h"

#include <QThread>
#include <QTimer>
#include <climits>

namespace {

const QString kUpdateInProgress = QStringLiteral("Update in progress, press stop to halt.");
const QString kTokenSignaled = QStringLiteral("Cancellation token signaled");

void resetToken() {
    if (TCancellationToken* token = GlobalCancellationToken.load())
        token->Reset();
}

} // namespace

TRefreshController::TRefreshController(TRefreshStatus& status, TSettingsWriter& writer, QObject* parent)
    : QObject(parent), FStatus(status), FWriter(writer) {
    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    // This one-hour interval holds only until UpdateRefreshTimer sets the configured one.
    tmrRefresh->setInterval(3600000);
    connect(tmrRefresh, &QTimer::timeout, this, &TRefreshController::tmrRefreshTimer);
}

void TRefreshController::StartRefreshQuota(int index) {
    auto snapshot = std::make_shared<TRefreshSnapshot>();
    snapshot->Sink = FRefreshChannel;
    // A finished worker is freed first, so the checks below see only a live one or one that has
    // handed over its end.
    CleanupFinishedWorker();
    if (FPaused) {
        LogMessage(QStringLiteral("Refresh skipped while Windows is stabilizing after resume."),
                   TLogLevel::Warn);
        return;
    }
    // The save comes before every refusal below, so settings reach the file even when no run
    // starts.
    FWriter.SaveAccountsAndSettings();
    // A worker that has handed over its end (FUpdating is false again) has at most the token's reset left:
    // wait for it rather than refuse a start that comes right after the end, and free it before a new
    // worker takes its place.
    if (!FUpdating && FWorkerThread) {
        FWorkerThread->wait();
        CleanupFinishedWorker();
    }
    if (FUpdating || (FWorkerThread && !FWorkerThread->isFinished())) {
        LogMessage(kUpdateInProgress);
        return;
    }
    if (MailAccounts.IsEmpty()) {
        LogMessage(QStringLiteral("No account"));
        return;
    }
    // A keyring that was locked at the last read is asked again (the desktop shows its unlock prompt).
    RetryLockedSecrets();
    // A negative index means all accounts. RowMap keeps each snapshot entry's list row; index 2
    // gives AccountsToProcess [account 2] and RowMap [2].
    if (index < 0) {
        for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
            snapshot->AccountsToProcess.append(MailAccounts.Get(i));
            snapshot->RowMap.append(int(i));
        }
    } else if (index >= MailAccounts.Count()) {
        LogMessage(QStringLiteral("Invalid account index (%1).").arg(index));
        return;
    } else {
        snapshot->AccountsToProcess.append(MailAccounts.Get(index));
        snapshot->RowMap.append(index);
    }
    for (qsizetype i = 0; i < snapshot->AccountsToProcess.size(); ++i) {
        const TMailAccount& a = snapshot->AccountsToProcess.at(i);
        LogMessage(QStringLiteral("Account[%1] %2: AuthMethod=%3 OAuth2Provider=%4 RefreshToken=%5")
                       .arg(i)
                       .arg(a.Host)
                       .arg(a.AuthMethod)
                       .arg(a.OAuth2Provider)
                       .arg(a.RefreshToken.isEmpty() ? QStringLiteral("empty") : QStringLiteral("present")));
    }
    // The reset clears an earlier stop's cancellation, which would otherwise end the new run at
    // once.
    resetToken();
    FUpdating = true;
    FCancelRequested = false;
    FTotalAccountsToProcess = int(snapshot->AccountsToProcess.size());
    ShowUpdateProgressUI();
    // The snapshot is shared by value into the thread. The QThread is freed later by
    // CleanupFinishedWorker or ForceStopUpdateThread.
    FWorkerThread = QThread::create([snapshot] {
        THistoryStore history; // its connection belongs to this thread
        RefreshWorker(*snapshot, ConnectAndGetQuota,
                      [&history](const TMailAccount& account, const TQuota& quota, const QString& errorText) {
                          history.AppendCheck(account, quota, errorText);
                      });
    });
    FWorkerThread->start();
}

void TRefreshController::ShowUpdateProgressUI() {
    FUpdating = true;
    FCancelRequested = false;
    FStatus.ShowRunning();
    emit RunningChanged(true);
    // The timer stays off for the run; HideUpdateProgressUI re-arms it.
    tmrRefresh->stop();
    LogMessage("Starting quota update for " + QString::number(FTotalAccountsToProcess) + " accounts...");
}

bool TRefreshController::CancelRequested() const {
    return FCancelRequested.load();
}

void TRefreshController::UpdateProgressCaption(int position, int total, const QString& host) {
    // The closure captures only this and reads these fields when it runs, so values pass through
    // members rather than copies.
    FQueuedCaptionCurrentIndex = position;
    FQueuedCaptionTotal = total;
    FQueuedCaptionHost = host;
    HandOverAndWait(this, [this] {
        FStatus.ShowProgress(FQueuedCaptionCurrentIndex, FQueuedCaptionTotal, FQueuedCaptionHost);
    });
}

void TRefreshController::HideUpdateProgressUI(bool wasCancelled) {
    FQueuedWasCancelled = wasCancelled;
    HandOverAndWait(this, [this] {
        FStatus.ShowEnded();
        emit RunningChanged(false);
        // A refusal of Add, Edit or Delete is over with the run.
        if (FStatus.Note() == kUpdateInProgress)
            FStatus.ClearNote();
        // FUpdating is cleared on this side of the hand-over, while the thread may still be
        // running. StartRefreshQuota waits out that remainder.
        FUpdating = false;
        FCancelRequested = false;
        FTotalAccountsToProcess = 0;
        // When closing, neither the timer is re-armed nor RunEnded emitted.
        if (!FClosing) {
            UpdateRefreshTimer();
            emit RunEnded();
        }
        LogMessage(FQueuedWasCancelled ? QStringLiteral("Quota update was cancelled by user.")
                                       : QStringLiteral("Quota update completed successfully."));
    });
}

void TRefreshController::UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) {
    FQueuedRow = row;
    FQueuedQuota = quota;
    FQueuedErrMsg = errorText;
    HandOverAndWait(this, [this] { emit RowChecked(FQueuedRow, FQueuedQuota, FQueuedErrMsg); });
}

void TRefreshController::RequestStopRefresh() {
    CleanupFinishedWorker();
    if (!FUpdating) {
        LogMessage(QStringLiteral("No update in progress to stop."));
        return;
    }
    LogMessage(QStringLiteral("Stop requested by user - signaling cancellation..."));
    if (SignalRefreshStop())
        LogMessage(kTokenSignaled);
    FStatus.ShowStopping();
    LogMessage(QStringLiteral("Cancellation signal sent. Waiting for thread to finish current operation..."));
}

bool TRefreshController::SignalRefreshStop() {
    // The flag is set only during a run. The result says whether a token existed to cancel;
    // callers use it only for logging.
    if (FUpdating)
        FCancelRequested = true;
    if (FWorkerThread && !FWorkerThread->isFinished())
        FWorkerThread->requestInterruption();
    TCancellationToken* token = GlobalCancellationToken.load();
    if (token)
        token->Cancel();
    return token;
}

void TRefreshController::CleanupFinishedWorker() {
    QThread* w = FWorkerThread;
    // Only a finished thread is freed; a running one stays in FWorkerThread.
    if (!w || !w->isFinished())
        return;
    w->wait();
    if (FWorkerThread == w)
        FWorkerThread = nullptr;
    delete w;
}

void TRefreshController::ForceStopUpdateThread() {
    CleanupFinishedWorker();
    QThread* w = FWorkerThread;
    // With no run and no thread there is nothing to stop.
    if (!FUpdating && !w)
        return;
    LogMessage(QStringLiteral("Force stopping update thread..."));
    if (SignalRefreshStop())
        LogMessage(kTokenSignaled);
    if (w) {
        if (!w->isFinished()) {
            LogMessage(QStringLiteral("Waiting for thread to terminate..."));
            // The worker may be waiting for a hand-over: keep serving them, in 100 ms slices.
            for (int i = 0; i < ShutdownWaitSlices && !w->isFinished(); ++i)
                ServeEventsUntilFinished(w, 100);
        }
        if (w->isFinished()) {
            w->wait();
            if (FWorkerThread == w)
                FWorkerThread = nullptr;
            delete w;
            LogMessage(QStringLiteral("Thread terminated gracefully"));
        } else {
            LogMessage(QStringLiteral("Warning: Thread did not terminate within timeout"), TLogLevel::Warn);
        }
    }
    // If the thread outlived the wait, FUpdating stays set and the token is not reset.
    if (!FWorkerThread) {
        resetToken();
        FUpdating = false;
        FCancelRequested = false;
    }
    LogMessage(QStringLiteral("Thread cleanup completed"));
}

void TRefreshController::UpdateRefreshTimer() {
    const int minutes = TheSettings.RefreshInMinutesInForce();
    emit IntervalApplied(minutes);
    // A value from the file can be far beyond the spin box; the timer takes at most INT_MAX ms (24 days).
    const qint64 wanted = qint64(minutes) * 60 * 1000;
    const int interval = int(std::min<qint64>(wanted, INT_MAX));
    // While the system settles after sleep the timer stays off; the end of that wait re-arms it.
    const bool enabled = !MailAccounts.IsEmpty() && !FPaused;
    if (!enabled)
        tmrRefresh->stop();
    else if (!tmrRefresh->isActive() || tmrRefresh->interval() != interval)
        tmrRefresh->start(interval);
    if (!enabled)
        tmrRefresh->setInterval(interval);
    LogMessage("Timer interval set to " + QString::number(minutes) + " minutes (" + QString::number(wanted) +
               " ms), Enabled: " + BoolText(enabled));
}

void TRefreshController::tmrRefreshTimer() {
    CleanupFinishedWorker();
    if (FPaused) {
        LogMessage(QStringLiteral("Timer fired during Windows resume stabilization, skipping..."),
                   TLogLevel::Warn);
        return;
    }
    if (FUpdating) {
        LogMessage(QStringLiteral("Timer fired but update already in progress, skipping..."));
        return;
    }
    LogMessage(QStringLiteral("Automatic refresh triggered by timer"));
    // The timer starts no run itself; it emits RefreshDue for a receiver to act on.
    emit RefreshDue();
}

bool TRefreshController::RefuseWhileUpdating() {
    if (!FUpdating)
        return false;
    // HideUpdateProgressUI clears this note when the run ends.
    FStatus.ShowNote(kUpdateInProgress);
    return true;
}

void TRefreshController::CheckAccount(int index) {
    if (FUpdating) {
        LogMessage(QStringLiteral("Update already in progress, wait or press Stop."));
        return;
    }
    // An out-of-range index is ignored without a log, unlike in StartRefreshQuota.
    if (index >= 0 && index < MailAccounts.Count())
        StartRefreshQuota(index);
}

void TRefreshController::Pause() {
    FPaused = true;
    // Pause leaves a running check alone; HandleSuspend cancels it separately.
    tmrRefresh->stop();
}

void TRefreshController::EndPause() {
    FPaused = false;
    // The timer is not re-armed here; ResumeStabilizedTick calls UpdateRefreshTimer afterwards.
    CleanupFinishedWorker();
}

void TRefreshController::Close() {
    // FClosing stops HideUpdateProgressUI from re-arming the timer or emitting RunEnded.
    FClosing = true;
    tmrRefresh->stop();
}

void TRefreshController::CloseChannel() {
    FRefreshChannel->close();
}
