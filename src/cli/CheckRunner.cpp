#include "cli/CheckRunner.h"

#include "imap/CancellationToken.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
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

// SIGINT and SIGTERM are held back in every thread of the run and taken by the main thread as it waits.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old); // threads started from here on inherit it
    }
    ~StopSignals() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal cancels the checks; the second ends the process as the signal would have.
    void poll() {
        const timespec now{0, 0};
        const int sig = sigtimedwait(&m_set, nullptr, &now);
        if (sig <= 0)
            return;
        if (m_cancelled) {
            std::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
            raise(sig);
            std::_Exit(128 + sig); // still held back by whoever started us
        }
        m_cancelled = true;
        LogMessage(QStringLiteral("Check stopped by signal %1: checks under way end at their next step, the "
                                  "others are not started")
                       .arg(sig),
                   TLogLevel::Warn);
        if (TCancellationToken* token = GlobalCancellationToken.load())
            token->Cancel();
    }

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_cancelled = false;
};

} // namespace

QList<TCheckResult> RunChecks(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes,
                              int jobs) {
    std::vector<TCheckResult> results(accounts.size()); // each slot written by one worker
    Schedule schedule(accounts);
    StopSignals stop;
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
    for (const auto& worker : workers)
        while (!worker->wait(QDeadlineTimer(50)))
            stop.poll();
    stop.poll();
    return QList<TCheckResult>(results.begin(), results.end());
}
