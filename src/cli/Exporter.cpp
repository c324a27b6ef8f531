#include "cli/Exporter.h"

#include "Version.h"
#include "cli/CheckReport.h"
#include "cli/CheckRunner.h"
#include "cli/ExporterHttpServer.h"
#include "cli/RotatedTokens.h"
#include "cli/WebConfig.h"
#include "config/TlsConfiguration.h"
#include "history/HistoryStore.h"
#include "imap/CancellationToken.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "platform/StopSignals.h"
#include "storage/AccountsFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr int kStopWaitMs = 1500;    // for a round's checks to end after a stop; within the 2 s promised
constexpr int kReloadSettleMs = 200; // a file being written sends several notices

// What identifies a mailbox from one round to the next; the same mailbox listed twice is told apart by its
// occurrence.
QString mailboxKey(const TMailAccount& a, int occurrence) {
    return a.Host.trimmed().toLower() + '\n' + QString::number(a.Port) + '\n' + a.User + '\n' +
           QString::number(occurrence);
}

// What the round's checks depend on: the stored readings of the last check (written by the desktop program)
// are not.
TMailAccount comparable(TMailAccount a) {
    a.KBUsed = 0;
    a.KBMax = 0;
    a.QuotaResources.clear();
    return a;
}

// Enough to notice a change or a replacement of the file without reading it.
QByteArray fileSignature(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArrayLiteral("missing");
    return QByteArray::number(qulonglong(st.st_ino)) + ' ' + QByteArray::number(qlonglong(st.st_size)) + ' ' +
           QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + ' ' +
           QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
}

QString seconds(double s) {
    return QString::number(s, 'f', 3);
}

// The figures of the exporter besides the mailboxes', for each scrape.
struct TExporterFigures {
    bool Ready = false;
    double LastRoundEnd = 0; // Unix time
    double RoundDuration = 0;
    qint64 IntervalSeconds = 0;
    qsizetype Accounts = 0;
    bool FileOk = true;
    int Threshold = 0;
};

std::string exporterSeries(const TExporterFigures& f) {
    QString out;
    const auto gauge = [&](const char* name, const char* help, const QString& value) {
        out +=
            QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(name), QLatin1String(help));
        if (!value.isEmpty())
            out += QLatin1String(name) + ' ' + value + '\n';
    };
    gauge("qiv2_last_round_timestamp_seconds", "Unix time at which the last finished round of checks ended.",
          f.Ready ? seconds(f.LastRoundEnd) : QString());
    gauge("qiv2_round_duration_seconds", "Duration of the last finished round of checks, in seconds.",
          f.Ready ? seconds(f.RoundDuration) : QString());
    gauge("qiv2_round_interval_seconds",
          "Time from the start of one round of checks to the start of the next.",
          QString::number(f.IntervalSeconds));
    gauge("qiv2_accounts", "Mailboxes this exporter checks: its shard of the accounts file.",
          QString::number(f.Accounts));
    gauge(
        "qiv2_accounts_file_ok",
        "1 when the accounts file could be used at its last reading, 0 when not (the last good set is kept).",
        f.FileOk ? QStringLiteral("1") : QStringLiteral("0"));
    gauge("qiv2_occupation_threshold_percent", "The occupation threshold of the accounts file's settings.",
          QString::number(f.Threshold));
    out += QStringLiteral("# HELP qiv2_build_info Always 1; the version of qiv2-cli is its label.\n"
                          "# TYPE qiv2_build_info gauge\n"
                          "qiv2_build_info{version=\"%1\"} 1\n")
               .arg(QStringLiteral(QIV2_VERSION_STRING));
    return out.toStdString();
}

class TExporter : public QObject {
public:
    explicit TExporter(const TServeOptions& options) : FOptions(options) {
        FNextRound.setSingleShot(true);
        FReloadSettle.setSingleShot(true);
        FReloadSettle.setInterval(kReloadSettleMs);
        connect(&FNextRound, &QTimer::timeout, this, [this] { startRound(); });
        connect(&FReloadSettle, &QTimer::timeout, this, [this] { reload(false); });
        // Not restarted by every notice: the folder may be the data folder, whose log changes all the time.
        const auto soon = [this] {
            if (!FReloadSettle.isActive())
                FReloadSettle.start();
        };
        connect(&FWatcher, &QFileSystemWatcher::fileChanged, this, soon);
        connect(&FWatcher, &QFileSystemWatcher::directoryChanged, this, soon);
    }

    ~TExporter() override {
        SetStopHandler({});
        SetReloadHandler({});
        if (FServer)
            FServer->Stop();
        if (FRoundThread)
            FRoundThread->wait();
    }

    // Reads the configuration and the accounts, listens and starts the first round. False, with the reason
    // on err, when it cannot.
    bool Start(QTextStream& out, QTextStream& err) {
        TWebConfig web;
        try {
            if (!FOptions.WebConfigPath.isEmpty())
                web = LoadWebConfig(FOptions.WebConfigPath);
        } catch (const std::exception& e) {
            return refuse(ExceptionMessage(e), err);
        }
        const TLoadResult loaded = LoadAccountsFromFile(FOptions.AccountsPath);
        if (loaded == TLoadResult::Missing)
            return refuse("The accounts file does not exist: " + FOptions.AccountsPath, err);
        if (IsUnusable(loaded))
            return refuse("Cannot read the accounts file " + FOptions.AccountsPath + ": " +
                              LastLoadReport().Problem,
                          err);
        FFileSignature = fileSignature(FOptions.AccountsPath);
        takeLoadedAccounts();

        const bool tls = web.UsesTls();
        if (!tls && !web.Users.isEmpty())
            LogMessage(
                QStringLiteral("Basic authentication without TLS: the passwords cross the network in the "
                               "clear (add tls_server_config to the web configuration)"),
                TLogLevel::Warn);
        FServer = std::make_unique<TExporterHttpServer>(
            std::move(web), [this] { return metrics(); }, [this] { return ready(); });
        try {
            FServer->Start(FOptions.ListenHost, FOptions.ListenPort);
        } catch (const std::exception& e) {
            return refuse(ExceptionMessage(e), err);
        }
        const QString host =
            FOptions.ListenHost.contains(':') ? '[' + FOptions.ListenHost + ']' : FOptions.ListenHost;
        const QString address =
            (tls ? "https://" : "http://") + host + ':' + QString::number(FServer->Port());
        LogMessage(QStringLiteral("Exporter listening on %1 (shard %2/%3, %4 accounts, a round every %5 min)")
                       .arg(address)
                       .arg(FOptions.ShardIndex)
                       .arg(FOptions.ShardCount)
                       .arg(FAccounts.size())
                       .arg(intervalMinutes()));
        out << "Listening on " << address << "/metrics" << Qt::endl;

        watchAccountsFile();
        SetStopHandler([this](int sig) {
            // At once, so that checks under way end now; the rest on the main thread.
            if (TCancellationToken* token = GlobalCancellationToken.load())
                token->Cancel();
            QMetaObject::invokeMethod(
                this, [this, sig] { stop(sig); }, Qt::QueuedConnection);
        });
        SetReloadHandler([this] {
            QMetaObject::invokeMethod(
                this, [this] { reload(true); }, Qt::QueuedConnection);
        });
        PrepareTls(); // once per process, before the first check would pay for it
        startRound();
        return true;
    }

private:
    bool refuse(const QString& problem, QTextStream& err) {
        LogMessage("Exporter not started: " + problem, TLogLevel::Error);
        err << "qiv2-cli serve: " << problem << Qt::endl;
        return false;
    }

    int intervalMinutes() const {
        return FOptions.IntervalMinutes > 0 ? FOptions.IntervalMinutes : FSettings.RefreshInMinutesInForce();
    }

    // The loaded settings and this shard's accounts become the current set; whether the accounts changed.
    bool takeLoadedAccounts() {
        QList<TMailAccount> accounts;
        QList<qsizetype> indexes;
        for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
            const TMailAccount a = MailAccounts.Get(i);
            if (AccountShard(a, FOptions.ShardCount) == FOptions.ShardIndex) {
                accounts << a;
                indexes << i;
            }
        }
        const auto same = [&] {
            if (accounts.size() != FAccounts.size() || indexes != FIndexes)
                return false;
            for (qsizetype i = 0; i < accounts.size(); ++i)
                if (!(comparable(accounts[i]) == comparable(FAccounts[i])))
                    return false;
            return true;
        }();
        FAccounts = accounts;
        FIndexes = indexes;
        FSettings = TheSettings;
        std::lock_guard lock(FStateLock);
        FFigures.Accounts = FAccounts.size();
        FFigures.FileOk = true;
        FFigures.Threshold = FSettings.OccupationThresholdInForce();
        FFigures.IntervalSeconds = qint64(intervalMinutes()) * 60;
        return !same;
    }

    // The file and its folder: an editor or a tool that replaces the file by a rename takes the file's own
    // watch with the old file.
    void watchAccountsFile() {
        const QString path = QFileInfo(FOptions.AccountsPath).absoluteFilePath();
        if (!FWatcher.directories().contains(QFileInfo(path).absolutePath()))
            FWatcher.addPath(QFileInfo(path).absolutePath());
        if (!FWatcher.files().contains(path) && QFileInfo::exists(path))
            FWatcher.addPath(path);
    }

    // forced: SIGHUP, read whatever the file looks like; else only when it changed since the last reading.
    void reload(bool forced) {
        if (FStopping)
            return;
        watchAccountsFile();
        const QByteArray signature = fileSignature(FOptions.AccountsPath);
        if (!forced && signature == FFileSignature)
            return;
        FFileSignature = signature;
        const TLoadResult loaded = LoadAccountsFromFile(FOptions.AccountsPath);
        if (loaded == TLoadResult::Missing || IsUnusable(loaded)) {
            const QString problem = loaded == TLoadResult::Missing ? QStringLiteral("it does not exist")
                                                                   : LastLoadReport().Problem;
            LogMessage(QStringLiteral(
                           "Accounts file %1 cannot be used (%2); keeping the last good set of %3 accounts")
                           .arg(FOptions.AccountsPath, problem)
                           .arg(FAccounts.size()),
                       TLogLevel::Error);
            std::lock_guard lock(FStateLock);
            FFigures.FileOk = false;
            return;
        }
        const int oldInterval = intervalMinutes();
        const bool changed = takeLoadedAccounts();
        LogMessage(QStringLiteral("Accounts file reloaded: %1 accounts, %2 checked here%3")
                       .arg(MailAccounts.Count())
                       .arg(FAccounts.size())
                       .arg(changed ? QStringLiteral("; a round starts for the changed set")
                                    : QStringLiteral("; the accounts checked are the same")));
        if (changed) {
            FRoundWanted = true;
            scheduleNext();
        } else if (oldInterval != intervalMinutes()) {
            scheduleNext();
        }
    }

    void startRound() {
        if (FStopping || FRoundThread)
            return;
        FRoundWanted = false;
        FNextRound.stop();
        FRoundStart = QDateTime::currentMSecsSinceEpoch();
        LogMessage(QStringLiteral("Round of checks started: %1 accounts").arg(FAccounts.size()));
        const QList<TMailAccount> accounts = FAccounts;
        const QList<qsizetype> indexes = FIndexes;
        const int jobs = FOptions.Jobs;
        const bool keep = !FOptions.NoHistory;
        FRoundThread.reset(QThread::create([this, accounts, indexes, jobs, keep] {
            THistoryStore history(THistoryStore::GetHistoryFilePath(),
                                  keep ? THistoryStore::ReadWrite : THistoryStore::ReadOnly);
            qint64 historyNs = 0;
            // Each reading is kept while the other checks go on.
            auto results = std::make_shared<QList<TCheckResult>>(
                CheckAccounts(accounts, indexes, jobs, [&](qsizetype i, TCheckResult& r) {
                    QElapsedTimer keeping;
                    keeping.start();
                    KeepReading(history, accounts[i], r, keep);
                    historyNs += keeping.nsecsElapsed();
                }));
            QMetaObject::invokeMethod(
                this, [=, this] { publish(accounts, *results, historyNs / 1000000); }, Qt::QueuedConnection);
            // After the figures are out: the thinning is no part of the round.
            if (keep && !IsGloballyCancelled())
                ThinHistory(history);
        }));
        connect(FRoundThread.get(), &QThread::finished, this, [this] { roundThreadEnded(); });
        FRoundThread->start();
    }

    // The round's figures become what /metrics serves.
    void publish(const QList<TMailAccount>& accounts, QList<TCheckResult> results, qint64 historyMs) {
        if (FStopping)
            return; // cancelled checks: not a reading of anything
        const qint64 end = QDateTime::currentMSecsSinceEpoch();
        QHash<QString, int> failedRounds;
        QHash<QString, int> occurrences;
        int failed = 0;
        for (qsizetype i = 0; i < results.size(); ++i) {
            const QString key = mailboxKey(accounts[i], occurrences[mailboxKey(accounts[i], 0)]++);
            TCheckResult& r = results[i];
            r.FailedRounds = r.Quota.EndWithError ? FFailedRounds.value(key) + 1 : 0;
            failed += r.Quota.EndWithError ? 1 : 0;
            failedRounds.insert(key, r.FailedRounds);
        }
        FFailedRounds = failedRounds;
        auto series = std::make_shared<const std::string>(
            FormatCheckReport(TCheckFormat::Prometheus, results, FSettings.OccupationThresholdInForce(), 100)
                .toStdString());
        {
            std::lock_guard lock(FStateLock);
            FRoundSeries = series;
            FFigures.Ready = true;
            FFigures.LastRoundEnd = end / 1000.0;
            FFigures.RoundDuration = (end - FRoundStart) / 1000.0;
        }
        LogMessage(QStringLiteral("Round of checks ended in %1 s (%2 s of it keeping the history, during the "
                                  "checks): %3 accounts, %4 failed")
                       .arg(seconds((end - FRoundStart) / 1000.0), seconds(historyMs / 1000.0))
                       .arg(results.size())
                       .arg(failed));
    }

    void roundThreadEnded() {
        if (!FRoundThread)
            return;
        FRoundThread->wait(); // it has sent finished; now it ends
        FRoundThread.reset();
        scheduleNext();
    }

    // The next round: at once when one is wanted, else an interval after the start of the last one.
    void scheduleNext() {
        if (FStopping || FRoundThread)
            return;
        if (FRoundWanted) {
            startRound();
            return;
        }
        const qint64 due = FRoundStart + qint64(intervalMinutes()) * 60000;
        const qint64 wait = std::clamp<qint64>(due - QDateTime::currentMSecsSinceEpoch(), 0, INT_MAX);
        FNextRound.start(int(wait));
    }

    void stop(int sig) {
        if (FStopping)
            return;
        FStopping = true;
        LogMessage(QStringLiteral("Exporter stopped by signal %1%2")
                       .arg(sig)
                       .arg(FRoundThread ? QStringLiteral(": the round under way is cancelled") : QString()));
        FNextRound.stop();
        FServer->Stop();
        if (FRoundThread && !FRoundThread->wait(kStopWaitMs)) {
            // A TCP connect or a token request runs to its own time limit; the stop does not wait for it.
            LogMessage(QStringLiteral("A check still waits for its server; the exporter ends without it"),
                       TLogLevel::Warn);
            std::_Exit(0);
        }
        FRoundThread.reset();
        QCoreApplication::quit();
    }

    TMetricsPieces metrics() const {
        std::lock_guard lock(FStateLock);
        TMetricsPieces pieces;
        if (FRoundSeries)
            pieces.push_back(FRoundSeries);
        pieces.push_back(std::make_shared<const std::string>(exporterSeries(FFigures)));
        return pieces;
    }

    bool ready() const {
        std::lock_guard lock(FStateLock);
        return FFigures.Ready;
    }

    const TServeOptions FOptions;
    // The server's threads read these.
    mutable std::mutex FStateLock;
    std::shared_ptr<const std::string> FRoundSeries;
    TExporterFigures FFigures;
    // The main thread's.
    std::unique_ptr<TExporterHttpServer> FServer;
    QList<TMailAccount> FAccounts;
    QList<qsizetype> FIndexes;
    TConfigData FSettings;
    QByteArray FFileSignature;
    QHash<QString, int> FFailedRounds;
    std::unique_ptr<QThread> FRoundThread;
    qint64 FRoundStart = 0;
    bool FRoundWanted = false;
    bool FStopping = false;
    QTimer FNextRound;
    QTimer FReloadSettle;
    QFileSystemWatcher FWatcher;
};

} // namespace

int AccountShard(const TMailAccount& account, int count) {
    if (count <= 1)
        return 0;
    const QByteArray key =
        (account.Host.trimmed().toLower() + '\n' + QString::number(account.Port) + '\n' + account.User + '\n')
            .toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    return int(qFromBigEndian<quint64>(digest.constData()) % quint64(count));
}

int RunServe(const TServeOptions& options, QTextStream& out, QTextStream& err) {
    // OpenSSL writes to a TLS client's socket without MSG_NOSIGNAL: a client that resets the connection while
    // its answer goes out would end the exporter by SIGPIPE. The write fails instead, and only that
    // connection ends. (serve starts no other program, which would inherit this.)
    std::signal(SIGPIPE, SIG_IGN);
    // A refresh token a provider replaces during a round goes into the accounts file (or the keyring) at
    // once; the change is then read back like any other, so the next round uses it.
    TKeepRotatedTokens rotated(options.AccountsPath, err);
    QTimer saveRotated;
    QObject::connect(&saveRotated, &QTimer::timeout, [&rotated] { rotated.Save(); });
    saveRotated.start(100);
    TExporter exporter(options);
    if (!exporter.Start(out, err))
        return 1;
    return QCoreApplication::exec();
}
