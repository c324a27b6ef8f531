// The refresh thread's body: one account after another, with a stop looked for before and after each.
#include "refresh/RefreshWorker.h"

#include "imap/CancellationToken.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QThread>

void RefreshWorker(const TRefreshSnapshot& snapshot, const QuotaCheck& check, const CheckRecorder& record) {
    RefreshChannel& sink = *snapshot.Sink;
    QThread* thread = QThread::currentThread();
    auto stopRequested = [&sink, thread] {
        return sink.cancelRequested() || thread->isInterruptionRequested() || IsGloballyCancelled();
    };
    const int total = int(snapshot.AccountsToProcess.size());
    int delivered = 0;
    bool cancelled = false;
    try {
        for (qsizetype i = 0; i < snapshot.AccountsToProcess.size(); ++i) {
            if (stopRequested()) {
                cancelled = true;
                LogMessage(QStringLiteral("Loop interrupted by cancellation request"));
                break;
            }
            const TMailAccount account = snapshot.AccountsToProcess.at(i);
            QString errorText;
            TQuota quota;
            LogMessage(QStringLiteral("(%1/%2) Connecting to %3...").arg(i + 1).arg(total).arg(account.Host));
            sink.updateProgressCaption(int(i), total, account.Host);
            if (!sink.cancelRequested() && !IsGloballyCancelled()) {
                try {
                    check(account, quota);
                    if (quota.EndWithError)
                        errorText = quota.Error;
                } catch (const std::exception& e) {
                    errorText = ExceptionMessage(e);
                    LogMessage("Exception in ConnectAndGetQuota: " + errorText, TLogLevel::Error);
                }
            }
            if (stopRequested()) {
                cancelled = true;
                LogMessage(QStringLiteral("Operation cancelled after quota check"));
                break;
            }
            if (record)
                record(account, quota, errorText);
            sink.updateRow(snapshot.RowMap.at(i), quota, errorText);
            ++delivered;
        }
    } catch (const std::exception& e) {
        LogMessage("Refresh worker error: " + ExceptionMessage(e), TLogLevel::Error);
    } catch (...) {
        LogMessage(QStringLiteral("Refresh worker error"), TLogLevel::Error);
    }
    if (cancelled)
        LogMessage(
            QStringLiteral("Update cancelled. Processed %1 of %2 accounts.").arg(delivered).arg(total));
    else
        LogMessage(QStringLiteral("Update completed. Processed all %1 accounts.").arg(total));
    sink.hideUpdateProgressUI(cancelled);
    if (TCancellationToken* token = GlobalCancellationToken.load())
        token->Reset();
}
