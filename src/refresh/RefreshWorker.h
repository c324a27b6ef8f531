#pragma once

#include "model/MailAccountClass.h"
#include "refresh/RefreshSink.h"

#include <QList>
#include <functional>
#include <memory>

// What one refresh checks: copies of the accounts, each with the grid row it had when the refresh began,
// and the channel to the window that started it. Shared by the GUI thread and the worker; lives until both
// are done with it.
struct TRefreshSnapshot {
    QList<int> RowMap;
    std::shared_ptr<RefreshChannel> Sink;
    QList<TMailAccount> AccountsToProcess;
};

// One account's check: fills quota, or sets its EndWithError and Error; may throw.
using QuotaCheck = std::function<void(const TMailAccount& account, TQuota& quota)>;

// Keeps one finished check (errorText empty on success), on the worker's thread before the row is shown.
using CheckRecorder =
    std::function<void(const TMailAccount& account, const TQuota& quota, const QString& errorText)>;

// The body of the refresh thread: checks the snapshot's accounts one after another and reports the
// progress, every result and the end of the run to the snapshot's sink, each report a blocking hand-over.
// A check that a stop cut short is neither shown nor recorded.
void RefreshWorker(const TRefreshSnapshot& snapshot, const QuotaCheck& check,
                   const CheckRecorder& record = {});
