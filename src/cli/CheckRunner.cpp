/*
 * Runs the quota checks of a list of accounts on worker threads and turns each finished check into
 * a history reading and a forecast. CheckAccounts hands out indexes through a Schedule that the
 * workers share, and that Schedule never gives out two accounts of one host at the same time. Each
 * worker writes its result into its own slot and queues the index; the calling thread drains that
 * queue and runs the checked and whileWaiting callbacks. RunChecks wraps one run with a stop
 * handler that cancels GlobalCancellationToken. KeepReading writes its reading at once, while
 * TReadingsAfterReport holds this run's readings in memory, folds them into each forecast and
 * appends them only when Write() is called.
 */
#include "cli/CheckRunner.h"

#include "history/Forecast.h"
#include "history/HistoryStore.h"
#include "imap/CancellationToken.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/QuotaResources.h"
#include "platform/StopSignals.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Times one check and turns any std::exception into an error inside the result, so a failed
// account still yields a row. FailedRounds is not listed in the braces and keeps its default of
// -1.
TCheckResult checkOne(const TMailAccount& a, qsizetype index) {
    TCheckResult r{a.Host, a.Port, a.User, index, TQuota(), 0, false, {}};
    QElapsedTimer timer;
    timer.start();
    try {
        ConnectAndGetQuota(a, r.Quota);
    } catch (const std::exception& e) {
        LogMessage("Error checking " + a.Host + ": " + ExceptionMessage(e), TLogLevel::Error);
        r.Quota.EndWithError = true;
        r.Quota.Error = ExceptionMessage(e);
    }
    // nsecsElapsed counts nanoseconds, so dividing by 1000 gives microseconds: 2,500,000 ns
    // becomes 2500.
    r.DurationUs = timer.nsecsElapsed() / 1000;
    // Read after the check has ended, so a check that got its answer while a stop was already in
    // force is still marked cancelled.
    r.Cancelled = IsGloballyCancelled();
    return r;
}

// Hands out the accounts: the earliest one whose host has no check under way.
class Schedule {
public:
    // One key per account, in the same order, so an index into accounts is also an index into
    // m_hosts.
    explicit Schedule(const QList<TMailAccount>& accounts) {
        for (const TMailAccount& a : accounts)
            m_hosts << hostKey(a);
    }

    // Caps the number of workers: with accounts on three distinct hosts, a fourth worker could
    // only wait.
    qsizetype distinctHosts() const { return QSet<QString>(m_hosts.begin(), m_hosts.end()).size(); }

    // The next account to check, or -1 when all have been handed out.
    qsizetype take() {
        // Scans from m_next for the first account that is neither handed out nor of a busy host.
        // When none qualifies but some remain, it sleeps until done() frees a host. Example with
        // hosts a, a, b: the first call gives 0 (m_next becomes 1). The second call skips 1
        // because a is busy and gives 2. The third call waits until done(0), then gives 1 and
        // moves m_next to 3. Every later call returns -1.
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_next >= m_hosts.size())
                return -1;
            for (qsizetype i = m_next; i < m_hosts.size(); ++i) {
                if (m_taken.contains(i) || m_busy.contains(m_hosts[i]))
                    continue;
                m_taken.insert(i);
                m_busy.insert(m_hosts[i]);
                // Moves m_next past a run of handed-out indexes, so later scans start after them;
                // an index taken out of order, such as 2 above, is stepped over once m_next
                // reaches it.
                while (m_taken.contains(m_next))
                    ++m_next;
                return i;
            }
            // A spurious wake-up does no harm, because the loop rescans from m_next.
            m_freed.wait(lock);
        }
    }

    void done(qsizetype index) {
        {
            std::lock_guard lock(m_mutex);
            m_busy.remove(m_hosts[index]);
        }
        // Notified after the lock is released so a woken worker can take the mutex at once;
        // notify_all, because any of the waiting workers may be the one whose next account is on
        // the host just freed.
        m_freed.notify_all();
    }

private:
    // Host names are not case-sensitive.
    static QString hostKey(const TMailAccount& a) { return a.Host.trimmed().toLower(); }

    QStringList m_hosts;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    QSet<qsizetype> m_taken;
    QSet<QString> m_busy;
    qsizetype m_next = 0; // every account before it has been handed out
};

// The first stop signal cancels the checks (each ends within one wait for its server); the second ends
// the process as the signal would have.
void stopChecks(int sig) {
    LogMessage(QStringLiteral("Check stopped by signal %1: checks under way end at their next step, the "
                              "others are not started")
                   .arg(sig),
               TLogLevel::Warn);
    // Before a token is installed, the signal is only logged by this handler.
    if (TCancellationToken* token = GlobalCancellationToken.load())
        token->Cancel();
}

} // namespace

QList<TCheckResult> CheckAccounts(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes,
                                  int jobs, const std::function<void(qsizetype, TCheckResult&)>& checked,
                                  const std::function<void()>& whileWaiting) {
    std::vector<TCheckResult> results(accounts.size()); // each slot written by one worker
    Schedule schedule(accounts);
    // Each check in turn; finished(i) once account i's result is in.
    const auto work = [&](const auto& finished) {
        // Loops until take() returns -1. done() runs before finished(i), so the host is free for
        // another worker while this result is being reported.
        for (qsizetype i = schedule.take(); i >= 0; i = schedule.take()) {
            results[i] = checkOne(accounts[i], indexes[i]);
            schedule.done(i);
            finished(i);
        }
    };
    // Example: --jobs 8 with accounts on three hosts starts three workers; with no accounts,
    // distinctHosts is 0 and so is count.
    const qsizetype count = std::min<qsizetype>(std::max(1, jobs), schedule.distinctHosts());
    // With no accounts and no whileWaiting, this path returns an empty list at once; with
    // whileWaiting, no worker starts and the loop below does not run.
    if (count <= 1 && !whileWaiting) {
        // One at a time, with nothing to do meanwhile, needs no thread of its own.
        work([&](qsizetype i) {
            if (checked)
                checked(i, results[i]);
        });
        return QList<TCheckResult>(results.begin(), results.end());
    }
    // The indexes of the finished checks, for this thread to take in turn.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<qsizetype> finished;
    std::vector<std::unique_ptr<QThread>> workers;
    for (qsizetype w = 0; w < count; ++w) {
        // Each worker captures the locals by reference; they stay valid because every worker is
        // waited for before the function returns.
        workers.emplace_back(QThread::create([&] {
            work([&](qsizetype i) {
                {
                    std::lock_guard guard(lock);
                    // The result slot is written before this push, which happens under the mutex,
                    // so the calling thread sees the slot complete once it pops the index.
                    finished.push_back(i);
                }
                arrived.notify_one();
            });
        }));
        workers.back()->start();
    }
    // Counts results, not wake-ups. A 50 ms timeout with nothing finished yields an empty batch
    // and still runs whileWaiting. The loop goes on until accounts.size() results have been passed
    // on.
    for (qsizetype taken = 0; taken < accounts.size();) {
        std::vector<qsizetype> batch;
        {
            std::unique_lock guard(lock);
            const auto any = [&] { return !finished.empty(); };
            if (whileWaiting)
                arrived.wait_for(guard, std::chrono::milliseconds(50), any);
            else
                arrived.wait(guard, any);
            // The swap takes the whole queue in one step and leaves it empty; checked then runs
            // outside the lock, so workers can keep queuing meanwhile.
            batch.swap(finished);
        }
        for (const qsizetype i : batch)
            if (checked)
                checked(i, results[i]);
        taken += qsizetype(batch.size());
        if (whileWaiting)
            whileWaiting();
    }
    // By this point every result has arrived; the wait only lets each worker return from take(),
    // which now gives -1 to all of them.
    for (const auto& worker : workers)
        worker->wait();
    return QList<TCheckResult>(results.begin(), results.end());
}

QList<TCheckResult> RunChecks(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes, int jobs,
                              const std::function<void(qsizetype, TCheckResult&)>& checked,
                              const std::function<void()>& whileWaiting) {
    // The handler is in force only for the checks themselves, so a signal during the report or the
    // history write does not reach stopChecks.
    SetStopHandler(stopChecks);
    QList<TCheckResult> results = CheckAccounts(accounts, indexes, jobs, checked, whileWaiting);
    SetStopHandler({});
    return results;
}

// A cancelled check is never appended; a failed one is appended with its error text. The forecast
// is computed after the append, so with write set it includes this reading.
void KeepReading(THistoryStore& history, const TMailAccount& account, TCheckResult& r, bool write) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const THistoryIdentity id = THistoryIdentity::Of(account);
    if (write && !r.Cancelled)
        history.Append(id,
                       THistoryReading::Of(r.Quota, r.Quota.EndWithError ? r.Quota.Error : QString(), now));
    r.Forecast = ForecastFor(id, history, now);
    // Not kept, this check still tells whether the server has a limit now.
    if (!write && !r.Cancelled && !r.Quota.EndWithError && !QuotaHeadline(r.Quota))
        r.Forecast = {};
}

TReadingsAfterReport::TReadingsAfterReport(THistoryStore& history, bool write)
    : FHistory(history), FWrite(write),
      // No file yet: no readings, and nothing to open before the report.
      FFileExists(QFileInfo::exists(THistoryStore::GetHistoryFilePath())) {}

// Works per mailbox. This run's readings of the same host, port and user, found through
// FOfMailbox, are added on top of the file's readings from the last kForecastWindowDays days. A
// mailbox listed twice therefore gets a forecast that includes its first check. The file is
// consulted only if it existed at construction.
void TReadingsAfterReport::Forecast(const TMailAccount& account, TCheckResult& r) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 since = now - kForecastWindowDays * kMsPerDay;
    const THistoryIdentity id = THistoryIdentity::Of(account);
    // Newlines separate host, port and user in the key, keeping different triples apart; the
    // reference stays valid because nothing else inserts into FOfMailbox during this call.
    QList<qsizetype>& earlier = FOfMailbox[id.Host + '\n' + QString::number(id.Port) + '\n' + id.User];
    if (FWrite && !r.Cancelled) {
        earlier.append(FReadings.size());
        FReadings.append(
            {id, THistoryReading::Of(r.Quota, r.Quota.EndWithError ? r.Quota.Error : QString(), now)});
    }
    // The headline of the newest successful reading decides which resource the forecast is of.
    std::optional<THistoryReading> newest;
    for (auto i = earlier.crbegin(); i != earlier.crend() && !newest; ++i)
        if (FReadings[*i].second.Ok)
            newest = FReadings[*i].second;
    // Without a successful reading from this run, the current check itself decides; failing that,
    // the file's last reading decides.
    if (!newest && !r.Cancelled && !r.Quota.EndWithError)
        newest = THistoryReading::Of(r.Quota, QString(), now);
    if (!newest && FFileExists)
        newest = FHistory.Last(id, now, true);
    // A messages headline needs the full series of readings; any other forecast is built from
    // running fit sums, which WithReading extends with this run's readings.
    if (newest && HeadlineIsMessages(newest->Quota())) {
        QList<THistoryReading> readings =
            FFileExists ? FHistory.Readings(id, since) : QList<THistoryReading>();
        for (const qsizetype i : earlier)
            readings.append(FReadings[i].second);
        r.Forecast = ForecastFull(MessageSeries(readings), now);
    } else {
        TFitSums sums = FFileExists ? FHistory.FitSums(id, since, now) : TFitSums();
        for (const qsizetype i : earlier)
            sums = WithReading(sums, FReadings[i].second);
        r.Forecast = ForecastFromSums(sums, now);
    }
    // Not kept, this check still tells whether the server has a limit now.
    if (!FWrite && !r.Cancelled && !r.Quota.EndWithError && !QuotaHeadline(r.Quota))
        r.Forecast = {};
}

// With nothing to write, the store is left untouched.
void TReadingsAfterReport::Write() {
    if (FReadings.isEmpty())
        return;
    FHistory.SkipCheckpointOnClose();
    for (const auto& [id, reading] : FReadings)
        FHistory.Append(id, reading);
}

// The predicate returns true while the one-second budget lasts; the current time is passed as the
// reference for retention.
void ThinHistory(THistoryStore& history) {
    const QDeadlineTimer deadline(1000);
    history.ApplyRetention(QDateTime::currentMSecsSinceEpoch(), false,
                           [&] { return !deadline.hasExpired(); });
}
