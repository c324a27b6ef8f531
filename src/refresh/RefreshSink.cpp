#include "refresh/RefreshSink.h"

#include <QCoreApplication>
#include <QMutexLocker>

template <typename Report> void RefreshChannel::deliver(Report report) {
    const QMutexLocker lock(&m_lock);
    if (!m_closed)
        report(*m_sink);
}

bool RefreshChannel::cancelRequested() const {
    const QMutexLocker lock(&m_lock);
    return m_closed || m_sink->CancelRequested();
}

void RefreshChannel::updateProgressCaption(int position, int total, const QString& host) {
    deliver([&](IRefreshSink& sink) { sink.UpdateProgressCaption(position, total, host); });
}

void RefreshChannel::updateRow(int row, const TQuota& quota, const QString& errorText) {
    deliver([&](IRefreshSink& sink) { sink.UI_UpdateRow(row, quota, errorText); });
}

void RefreshChannel::hideUpdateProgressUI(bool wasCancelled) {
    deliver([&](IRefreshSink& sink) { sink.HideUpdateProgressUI(wasCancelled); });
}

void RefreshChannel::close() {
    m_closed = true;
    // Once the lock is free no report is in flight, and every later one sees the channel closed. User
    // input waits meanwhile: the owner is going away.
    while (!m_lock.tryLock(1))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    m_lock.unlock();
}
