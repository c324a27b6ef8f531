#pragma once

#include "model/MailAccountClass.h"
#include "refresh/RefreshSink.h"

#include <QObject>
#include <atomic>
#include <memory>

class QThread;
class QTimer;
class TRefreshStatus;
class TSettingsWriter;

// A refresh as the window runs it: one worker thread at a time over a snapshot of the accounts, its stop,
// its progress in the status bar, and the timer that starts one. The worker reaches it only as its sink,
// through its channel. Everything here runs on the GUI thread, except the sink's reports, which a worker
// calls as hand-overs.
class TRefreshController : public QObject, public IRefreshSink {
    Q_OBJECT
public:
    // writer: the accounts are saved before each run.
    TRefreshController(TRefreshStatus& status, TSettingsWriter& writer, QObject* parent);

    // The worker's sink; the three reports are hand-overs.
    bool CancelRequested() const override;
    void UpdateProgressCaption(int position, int total, const QString& host) override;
    void HideUpdateProgressUI(bool wasCancelled) override;
    void UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) override;

    bool Updating() const { return FUpdating; }
    // All accounts (index -1) or one.
    void StartRefreshQuota(int index);
    // The double click's check of one account, refused while a run is on.
    void CheckAccount(int index);
    void RequestStopRefresh();
    // The one way to stop a run: the flag the worker looks at between accounts, the token the IMAP calls
    // look at between their phases, and the worker thread's interruption request. It only signals.
    // Returns whether there was a token to cancel.
    bool SignalRefreshStop();
    void CleanupFinishedWorker();
    // Add, Edit, Delete and Import while a refresh runs would move rows under the worker's results: refused,
    // with a note in the status bar.
    bool RefuseWhileUpdating();
    // The timer at the interval of the settings; off without accounts and while paused.
    void UpdateRefreshTimer();
    // While the system sleeps and settles after waking: no run starts and the timer stays off. The end of
    // the pause leaves the timer to the caller.
    void Pause();
    void EndPause();
    bool Paused() const { return FPaused; }

    // The window is going: the timer stops and the end of a run starts nothing more.
    void Close();
    // Stops a running worker and waits for it a bounded time, serving its hand-overs meanwhile.
    void ForceStopUpdateThread();
    // After the last wait for the worker: one still running reports nothing, and ends on its own.
    void CloseChannel();

signals:
    // A run began or ended: the controls that would disturb it are off meanwhile.
    void RunningChanged(bool running);
    // A run ended while the window stays.
    void RunEnded();
    // The timer's time for a refresh of all accounts.
    void RefreshDue();
    // The interval in force, in minutes, as the settings show it.
    void IntervalApplied(int minutes);
    // A check's result, on the GUI thread; errorText is empty when the check succeeded.
    void RowChecked(int row, const TQuota& quota, const QString& errorText);

private:
    // Tests reach the state that no control shows through it.
    friend class MainWindowProbe;

    void ShowUpdateProgressUI();
    void tmrRefreshTimer();

    TRefreshStatus& FStatus;
    TSettingsWriter& FWriter;
    QTimer* tmrRefresh = nullptr;
    // The worker reads FCancelRequested, hence an atomic; the FQueued... fields are written by the worker
    // only while the GUI thread waits to read them.
    bool FUpdating = false;
    std::atomic<bool> FCancelRequested{false};
    QThread* FWorkerThread = nullptr;
    int FTotalAccountsToProcess = 0;
    bool FQueuedWasCancelled = false;
    int FQueuedCaptionCurrentIndex = 0;
    int FQueuedCaptionTotal = 0;
    QString FQueuedCaptionHost;
    int FQueuedRow = 0;
    TQuota FQueuedQuota;
    QString FQueuedErrMsg;
    bool FPaused = false;
    bool FClosing = false;
    // The shutdown's wait for a running worker, in slices of 100 ms; tests shorten it.
    int ShutdownWaitSlices = 600;
    // Shared with every worker; closed when the window goes, so a worker that outlives it never reaches it.
    std::shared_ptr<RefreshChannel> FRefreshChannel = std::make_shared<RefreshChannel>(this);
};
