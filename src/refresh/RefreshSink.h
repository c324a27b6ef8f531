#pragma once

#include "model/MailAccountClass.h"

#include <QMutex>
#include <QString>
#include <atomic>

// Where a refresh reports to: the main window, or a fake in tests. The three reports are blocking
// hand-overs: called on the worker, each returns once the sink's own thread has taken the step.
class IRefreshSink {
public:
    virtual ~IRefreshSink() = default;
    // Any thread: the run has been asked to stop.
    virtual bool CancelRequested() const = 0;
    // position is zero-based.
    virtual void UpdateProgressCaption(int position, int total, const QString& host) = 0;
    // errorText is empty when the check succeeded.
    virtual void UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) = 0;
    virtual void HideUpdateProgressUI(bool wasCancelled) = 0;
};

// The worker's line to its sink, shared by both. Once the sink's owner has closed it, the sink is never
// called again: a closed channel asks every run to stop and drops its reports. This lets a worker that
// outlives its window end on its own.
class RefreshChannel {
public:
    explicit RefreshChannel(IRefreshSink* sink) : m_sink(sink) {}
    RefreshChannel(const RefreshChannel&) = delete;
    RefreshChannel& operator=(const RefreshChannel&) = delete;

    // The worker's side.
    bool cancelRequested() const;
    void updateProgressCaption(int position, int total, const QString& host);
    void updateRow(int row, const TQuota& quota, const QString& errorText);
    void hideUpdateProgressUI(bool wasCancelled);

    // On the sink's thread. No report starts once it is called; one in flight waits for this very
    // thread, so its events are served until that report is done.
    void close();

private:
    // Runs report(sink) while the channel is open, holding the lock so that close() cannot overtake it.
    template <typename Report> void deliver(Report report);

    mutable QMutex m_lock;
    std::atomic<bool> m_closed{false};
    IRefreshSink* const m_sink;
};
