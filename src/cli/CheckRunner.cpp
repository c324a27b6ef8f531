#include "cli/CheckRunner.h"

#include "imap/CancellationToken.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "platform/StopSignals.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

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
    r.DurationUs = timer.nsecsElapsed() / 1000;
    r.Cancelled = IsGloballyCancelled();
    return r;
}

// Hands out the accounts: the earliest one whose host has no check under way.
class Schedule {
public:
    explicit Schedule(const QList<TMailAccount>& accounts) {
        for (const TMailAccount& a : accounts)
            m_hosts << hostKey(a);
    }

    qsizetype distinctHosts() const { return QSet<QString>(m_hosts.begin(), m_hosts.end()).size(); }

    // The next account to check, or -1 when all have been handed out.
    qsizetype take() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_next >= m_hosts.size())
                return -1;
            for (qsizetype i = m_next; i < m_hosts.size(); ++i) {
                if (m_taken.contains(i) || m_busy.contains(m_hosts[i]))
                    continue;
                m_taken.insert(i);
                m_busy.insert(m_hosts[i]);
                while (m_taken.contains(m_next))
                    ++m_next;
                return i;
            }
            m_freed.wait(lock);
        }
    }

    void done(qsizetype index) {
        {
            std::lock_guard lock(m_mutex);
            m_busy.remove(m_hosts[index]);
        }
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
    if (TCancellationToken* token = GlobalCancellationToken.load())
        token->Cancel();
}

} // namespace

QList<TCheckResult> RunChecks(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes, int jobs,
                              const std::function<void()>& whileWaiting) {
    std::vector<TCheckResult> results(accounts.size()); // each slot written by one worker
    Schedule schedule(accounts);
    SetStopHandler(stopChecks);
    std::vector<std::unique_ptr<QThread>> workers;
    const qsizetype count = std::min<qsizetype>(std::max(1, jobs), schedule.distinctHosts());
    for (qsizetype w = 0; w < count; ++w) {
        workers.emplace_back(QThread::create([&] {
            for (qsizetype i = schedule.take(); i >= 0; i = schedule.take()) {
                results[i] = checkOne(accounts[i], indexes[i]);
                schedule.done(i);
            }
        }));
        workers.back()->start();
    }
    for (const auto& worker : workers) {
        if (!whileWaiting) {
            worker->wait();
            continue;
        }
        while (!worker->wait(QDeadlineTimer(50)))
            whileWaiting();
    }
    SetStopHandler({});
    return QList<TCheckResult>(results.begin(), results.end());
}
