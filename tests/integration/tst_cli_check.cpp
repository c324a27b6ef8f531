// qiv2-cli check as a monitoring system runs it, against scripted servers: the report file, the threshold,
// parallel checks, a stop by signal, and the history it keeps (thinned, its forecast) and reads back.
#include "CliRun.h"
#include "FakeImapServer.h"
#include "FullBacklog.h"
#include "LogTail.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "config/ProgramVersion.h"
#include "history/HistoryStore.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Answers = QHash<QByteArray, FakeImapServer::Answer>;

// A server whose mailbox holds used of 1000 KiB.
Answers quotaAnswers(int used) {
    Answers answers = FakeImapServer::standardAnswers();
    answers["GETQUOTAROOT"] = {{"* QUOTA \"\" (STORAGE " + QByteArray::number(used) + " 1000)"}, "OK done"};
    return answers;
}

std::unique_ptr<FakeImapServer> serverWith(FakeImapServer::Script script) {
    auto s = std::make_unique<FakeImapServer>(FakeImapServer::Mode::Plain, std::move(script));
    return s->listen() ? std::move(s) : nullptr;
}

std::unique_ptr<FakeImapServer> serverWith(const Answers& answers) {
    FakeImapServer::Script script;
    script.handler = FakeImapServer::answering(answers);
    return serverWith(script);
}

TMailAccount account(const QString& host, quint16 port, const QString& user = "alice",
                     int timeoutSeconds = 5) {
    TMailAccount a;
    a.Host = host;
    a.Port = port;
    a.User = user;
    a.Password = "check-Secret1";
    a.SSL_Required = false;
    a.Timeout_Seconds = timeoutSeconds;
    return a;
}

// Waits on the server's thread, so the client's wait for this answer lasts as long.
bool waitOnServer(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QThread::msleep(5);
    return condition();
}

QJsonArray jsonResults(const CliRun& r) {
    return QJsonDocument::fromJson(r.out.toUtf8()).array();
}

void removeHistory() {
    const QFileInfo file(THistoryStore::GetHistoryFilePath());
    for (const QString& name : file.dir().entryList({file.fileName() + "*"}, QDir::Files))
        QVERIFY(file.dir().remove(name));
}

THistoryReading reading(qint64 timeMs, qint64 used, qint64 limit) {
    THistoryReading r;
    r.TimeMs = timeMs;
    r.UsedKB = used;
    r.LimitKB = limit;
    r.Ok = true;
    return r;
}

// qiv2-cli as a child that this process reaps itself, so that the kernel's account of the child's peak
// memory (ru_maxrss) can be read; its standard output goes to a file.
struct MeasuredRun {
    bool ended = false; // before the guard, by itself
    int exitCode = -1;
    qint64 ms = 0;
    long peakKiB = 0;
    QByteArray out;
};

MeasuredRun runMeasured(const QStringList& args, int guardMs) {
    QTemporaryDir dir;
    const QByteArray outPath = QFile::encodeName(dir.filePath("out"));
    QList<QByteArray> argv{QByteArrayLiteral(QIV2_CLI)};
    for (const QString& a : args)
        argv << a.toLocal8Bit();
    std::vector<char*> pointers;
    for (QByteArray& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    MeasuredRun r;
    const int spawned = posix_spawn(&pid, QIV2_CLI, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return r;
    const QDeadlineTimer guard(guardMs);
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && !guard.hasExpired())
        QThread::msleep(5);
    if (done == 0) {
        ::kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    r.ended = done == pid;
    r.ms = clock.elapsed();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakKiB = usage.ru_maxrss;
    r.out = readAll(QFile::decodeName(outPath));
    return r;
}

} // namespace

class TestCliCheck : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir dir;
    QTemporaryDir pkiDir;
    std::unique_ptr<TestPki> pki;
    long wellBehavedPeakKiB = 0;

    QString accountsFile(const QList<TMailAccount>& accounts, int threshold = 80) {
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TheSettings.OccupationThreshold = threshold;
        for (const TMailAccount& a : accounts)
            MailAccounts.Add(a);
        const QString path = dir.filePath("accounts.qiv");
        SaveAccountsToFile(path);
        return path;
    }

private slots:
    void initTestCase() {
        pki = std::make_unique<TestPki>(pkiDir.path());
        QVERIFY2(pki->generate(), qPrintable(pki->errorString()));
        home.writeConfig("[TLS]\nExtraCAFile=" + pki->caCertPath() + "\n");

        // What a check of a well-behaved server costs, for the hostile ones to be measured against.
        const auto fake = serverWith(quotaAnswers(100));
        QVERIFY(fake);
        const MeasuredRun r = runMeasured(
            {"check", "--accounts", accountsFile({account("127.0.0.1", fake->port())}), "--no-history"},
            60000);
        QVERIFY(r.ended && r.exitCode == 0);
        wellBehavedPeakKiB = r.peakKiB;
    }

    // A run that keeps its secrets in the file never loads the desktop keyring's libraries: QtKeychain and
    // D-Bus come in a module of their own, loaded only in keyring mode (as the keyring tests show).
    void fileStoreLoadsNoKeyring() {
        const auto fake = serverWith(quotaAnswers(100));
        QVERIFY(fake);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_DEBUG", "files");
        const CliRun r =
            runCli({"check", "--accounts", accountsFile({account("127.0.0.1", fake->port())})}, env);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains("file=libQt6Network.so"), "the dynamic loader's trace is missing");
        for (const char* library : {"qiv2-keyring", "libqt6keychain", "libQt6DBus", "libdbus-1", "libsecret"})
            QVERIFY2(!r.err.contains(QLatin1String(library)), library);
    }

    // "version" alone is answered before Qt is loaded; every other command runs in the module beside, and
    // an installation without it says so.
    void versionWithoutQtAndTheModuleMissing() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_DEBUG", "files");
        const CliRun version = runCli({"version"}, env);
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, "qiv2 " + GetVersionString() + "\n");
        QVERIFY2(version.err.contains("file=libc.so"), "the dynamic loader's trace is missing");
        QVERIFY2(!version.err.contains("libQt6Core"), qPrintable(version.err));

        QTemporaryDir alone;
        QVERIFY(QFile::copy(QStringLiteral(QIV2_CLI), alone.filePath("qiv2-cli")));
        QProcess p;
        p.start(alone.filePath("qiv2-cli"), {"list"});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 3);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.startsWith("qiv2-cli: ") && err.contains("qiv2-cli.so"), qPrintable(err));
    }

    // The report file a collector reads: replaced whole, 0644 whatever the umask, whatever the state; left
    // as it was when nothing could be checked.
    void outputFile_data() {
        QTest::addColumn<int>("used"); // of 1000; -1: the login is refused
        QTest::addColumn<QStringList>("extraArgs");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("below the threshold") << 90 << QStringList{} << 0;
        QTest::newRow("at the threshold") << 800 << QStringList{} << 1;
        QTest::newRow("failed check") << -1 << QStringList{} << 2;
        QTest::newRow("nothing to check") << 90 << QStringList{"--host", "elsewhere.example"} << 3;
    }
    void outputFile() {
        QFETCH(int, used);
        QFETCH(QStringList, extraArgs);
        QFETCH(int, exitCode);
        Answers answers = quotaAnswers(std::max(used, 0));
        if (used < 0)
            answers["LOGIN"] = {{}, "NO [AUTHENTICATIONFAILED] Nope"};
        const auto fake = serverWith(answers);
        QVERIFY(fake);
        const QString file = accountsFile({account("127.0.0.1", fake->port())});
        QTemporaryDir out;
        const QString prom = out.filePath("qiv2.prom");
        writeBytes(prom, "stale\n");
        QVERIFY(QFile::setPermissions(prom, QFile::ReadOwner | QFile::WriteOwner));

        const mode_t oldMask = ::umask(077);
        const CliRun r = runCli(
            QStringList{"check", "--accounts", file, "--format", "prometheus", "--output", prom} + extraArgs);
        ::umask(oldMask);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY(r.out.isEmpty());
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"qiv2.prom"});
        const QByteArray report = readAll(prom);
        if (exitCode == 3) {
            QCOMPARE(report, QByteArray("stale\n"));
            QCOMPARE(posixMode(prom), 0600);
            return;
        }
        QCOMPARE(posixMode(prom), 0644);
        QVERIFY2(report.startsWith("# HELP qiv2_quota_used_bytes "), report.constData());
        const QByteArray success = used < 0 ? "0" : "1";
        QVERIFY(report.contains("qiv2_quota_check_success{host=\"127.0.0.1\",port=\"" +
                                QByteArray::number(fake->port()) + "\",user=\"alice\"} " + success + "\n"));

        // A file that cannot be written: nothing checked counts (exit 3), the old file stays.
        const CliRun denied = runCli({"check", "--accounts", file, "--format", "nagios", "--output",
                                      out.filePath("missing/qiv2.txt")});
        QCOMPARE(denied.exitCode, 3);
        QVERIFY2(denied.out.startsWith("QUOTA UNKNOWN - Cannot create file"), qPrintable(denied.out));
        QVERIFY(denied.err.startsWith("qiv2-cli check: Cannot create file"));
    }

    // A non-positive threshold reads as 50, as the settings tab shows it.
    void threshold_data() {
        QTest::addColumn<int>("threshold");
        QTest::addColumn<int>("used"); // of 1000
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("nagiosStart");
        QTest::newRow("0, 9%") << 0 << 90 << 0 << "QUOTA OK - 1 mailboxes checked |";
        QTest::newRow("negative, 9%") << -5 << 90 << 0 << "QUOTA OK - 1 mailboxes checked |";
        QTest::newRow("0, 60%") << 0 << 600 << 1
                                << "QUOTA WARNING - 1 mailboxes checked, 1 at or above 50% (";
        QTest::newRow("1, 9%") << 1 << 90 << 1 << "QUOTA WARNING - 1 mailboxes checked, 1 at or above 1% (";
    }
    void threshold() {
        QFETCH(int, threshold);
        QFETCH(int, used);
        QFETCH(int, exitCode);
        QFETCH(QString, nagiosStart);
        const auto fake = serverWith(quotaAnswers(used));
        QVERIFY(fake);
        const QString file = accountsFile({account("127.0.0.1", fake->port())}, threshold);
        const CliRun r = runCli({"check", "--accounts", file, "--format", "nagios"});
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.out.startsWith(nagiosStart), qPrintable(r.out));
    }

    // Hosts at the same time, one host's accounts one after another, the report in the accounts' order,
    // each check with its own time limit. The first server holds its LOGIN answer until the other host
    // has been reached (or a while has passed), and notes whether its own host was reached meanwhile.
    void jobs_data() {
        QTest::addColumn<QString>("jobs");
        QTest::addColumn<bool>("hostsOverlap");
        QTest::newRow("8") << "8" << true;
        QTest::newRow("1: one after another") << "1" << false;
    }
    void jobs() {
        QFETCH(QString, jobs);
        QFETCH(bool, hostsOverlap);
        const auto silent = serverWith(FakeImapServer::silentScript()); // another host, 1 s limit
        const auto sameHost = serverWith(quotaAnswers(300));
        QVERIFY(silent && sameHost);
        std::atomic<bool> sawOtherHost = false, sawSameHost = false;
        const FakeImapServer::Handler answer = FakeImapServer::answering(quotaAnswers(100));
        FakeImapServer::Script script;
        script.handler = [&](const QByteArray& line) {
            if (FakeImapServer::commandOf(line) == "LOGIN") {
                sawOtherHost = waitOnServer([&] { return silent->connectionCount() > 0; }, 1500);
                QThread::msleep(300); // time enough for a wrongly parallel check of this host to arrive
                sawSameHost = sameHost->connectionCount() > 0;
            }
            return answer(line);
        };
        const auto first = serverWith(script);
        QVERIFY(first);

        const QString file = accountsFile({account("127.0.0.1", first->port(), "first"),
                                           account("localhost", silent->port(), "x", 1),
                                           account("127.0.0.1", sameHost->port(), "second")});
        const CliRun r = runCli({"check", "--accounts", file, "--format", "json", "--jobs", jobs});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(sawOtherHost.load(), hostsOverlap);
        QVERIFY(!sawSameHost);
        const QJsonArray results = jsonResults(r);
        QCOMPARE(results.size(), 3);
        QCOMPARE(results[0]["user"].toString(), QString("first"));
        QCOMPARE(results[0]["used_kb"].toInt(), 100);
        QCOMPARE(results[1]["error"].toString(),
                 QString("ERROR connecting to localhost: Read timed out after 1000 ms"));
        QCOMPARE(results[2]["user"].toString(), QString("second"));
        QCOMPARE(results[2]["used_kb"].toInt(), 300);
    }

    // A server that keeps a check busy (a flood of lines, lines dripping in, a line that never ends, a
    // flood over TLS before any password): each check ends within its time-out (2 s here, 8 s for all its
    // waits) and the process's peak memory stays within a few MB of a well-behaved check's.
    void hostileServer_data() {
        QTest::addColumn<bool>("startTls");
        QTest::addColumn<QByteArray>("command"); // whose answer is hostile
        QTest::addColumn<QByteArray>("head");    // sent first ("TAG" stands for the command's tag)
        QTest::addColumn<QByteArray>("repeat");  // then again and again
        QTest::addColumn<int>("everyMs");        // 0: as fast as the client reads
        QTest::addColumn<QString>("error");
        const QString login = "ERROR during IMAP login on 127.0.0.1: ";
        QTest::newRow("flood of untagged lines after LOGIN")
            << false << QByteArray("LOGIN") << QByteArray() << QByteArray("* OK flood\r\n") << 0
            << login + "More than 1000 lines in one answer";
        QTest::newRow("flood after STARTTLS, before the password")
            << true << QByteArray("CAPABILITY") << QByteArray() << QByteArray("* OK flood\r\n") << 0
            << "ERROR connecting to 127.0.0.1: More than 1000 lines in one answer";
        QTest::newRow("flood of one line without end")
            << false << QByteArray("LOGIN") << QByteArray("* OK ") << QByteArray("x") << 0
            << login + "Response line longer than 16384 characters";
        QTest::newRow("* OK twice a second during LOGIN")
            << false << QByteArray("LOGIN") << QByteArray() << QByteArray("* OK still working\r\n") << 500
            << login + "Read timed out after 2000 ms";
        QTest::newRow("* 1 EXISTS twice a second after GETQUOTAROOT")
            << false << QByteArray("GETQUOTAROOT") << QByteArray("* QUOTAROOT INBOX \"\"\r\n")
            << QByteArray("* 1 EXISTS\r\n") << 500 << "ERROR getting quota: Read timed out after 2000 ms";
        QTest::newRow("slow loris: a byte every 100 ms")
            << false << QByteArray("LOGIN") << QByteArray("TAG OK") << QByteArray("x") << 100
            << login + "Read timed out after 2000 ms";
    }
    void hostileServer() {
        QFETCH(bool, startTls);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, repeat);
        QFETCH(int, everyMs);
        QFETCH(QString, error);
        const FakeImapServer::Handler answer = FakeImapServer::answering(quotaAnswers(100));
        FakeImapServer::Script script;
        script.handler = [=](const QByteArray& line) {
            if (FakeImapServer::commandOf(line) != command)
                return answer(line);
            QByteArray first = head;
            first.replace("TAG", FakeImapServer::tagOf(line));
            return FakeImapReply::stream(first, repeat, everyMs);
        };
        FakeImapServer fake(startTls ? FakeImapServer::Mode::StartTls : FakeImapServer::Mode::Plain, script);
        fake.setCertificate(pki->serverCertPath(), pki->serverKeyPath());
        QVERIFY(fake.listen());
        TMailAccount a = account("127.0.0.1", fake.port(), "alice", 2);
        a.SSL_Required = startTls;
        const MeasuredRun r = runMeasured(
            {"check", "--accounts", accountsFile({a}), "--format", "json", "--no-history"}, 60000);
        qInfo("%s: ended after %lld ms, peak %ld KiB (a well-behaved check: %ld KiB)",
              QTest::currentDataTag(), r.ms, r.peakKiB, wellBehavedPeakKiB);
        QVERIFY2(r.ended, "still running at the guard");
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().at(0)["error"].toString(), error);
        QVERIFY2(r.peakKiB < wellBehavedPeakKiB + 8 * 1024, qPrintable(QString::number(r.peakKiB)));
        if (startTls)
            for (const QByteArray& line : fake.receivedLines())
                QVERIFY2(FakeImapServer::commandOf(line) != "LOGIN", "the password went out");
    }

    // A server's texts reach every report without their control characters, and in the history's CSV an
    // alert a spreadsheet would run as a formula stays text.
    void serverTextsInReports() {
        FakeImapServer::Script alerting;
        alerting.greeting =
            FakeImapReply::line("* OK [ALERT] =HYPERLINK(\"http://x.example\",\"\x1b[31mclick\x1b[0m\")\x07");
        alerting.handler = FakeImapServer::answering(quotaAnswers(100));
        const auto formula = serverWith(alerting);
        FakeImapServer::Script refusing;
        refusing.greeting = FakeImapReply::line("* BYE \x1b]0;owned\x07\x1b[2JGo\taway", true);
        const auto bye = serverWith(refusing);
        QVERIFY(formula && bye);
        const QString file = accountsFile(
            {account("127.0.0.1", formula->port(), "formula"), account("127.0.0.1", bye->port(), "bye")});
        const QString alert = "=HYPERLINK(\"http://x.example\",\"[31mclick[0m\")";
        const QString refused =
            "ERROR connecting to 127.0.0.1: Server refused the connection: ]0;owned[2JGo away";

        const CliRun json = runCli({"check", "--accounts", file, "--format", "json"});
        QCOMPARE(json.exitCode, 2);
        const QJsonArray results = jsonResults(json);
        QCOMPARE(results[0]["alert"].toString(), alert);
        QCOMPARE(results[1]["error"].toString(), refused);
        for (const char* format : {"table", "nagios", "prometheus"}) {
            const CliRun r = runCli({"check", "--accounts", file, "--format", format, "--no-history"});
            QVERIFY2(!r.out.contains(QChar(0x1b)) && !r.out.contains(QChar(0x07)), format);
        }
        QVERIFY(runCli({"check", "--accounts", file, "--format", "nagios", "--no-history"})
                    .out.contains("bye@127.0.0.1: " + refused));

        const QStringList csv = runCli({"history", "--format", "csv"}).out.split("\r\n");
        const auto row = [&](const QString& user) {
            for (const QString& line : csv)
                if (line.section(',', 2, 2) == user)
                    return line;
            return QString();
        };
        QVERIFY2(
            row("formula").endsWith(",true,,\"'=HYPERLINK(\"\"http://x.example\"\",\"\"[31mclick[0m\"\")\""),
            qPrintable(row("formula")));
        QVERIFY2(row("bye").endsWith(",false," + refused + ','), qPrintable(row("bye")));
        const CliRun table = runCli({"history"});
        QVERIFY(table.out.contains("[31mclick[0m") && !table.out.contains(QChar(0x1b)));
    }

    // A stop signal while a server keeps its check waiting (lines dripping in, a minute's time-out): the
    // check ends at once, the next is not started, the report still comes.
    void stopSignal_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopSignal() {
        QFETCH(int, signal);
        std::atomic<bool> loginArrived = false;
        const auto fake = serverWith(FakeImapServer::stallingAtLogin(&loginArrived, quotaAnswers(100)));
        QVERIFY(fake);
        const QString file = accountsFile({account("127.0.0.1", fake->port(), "first", 60),
                                           account("127.0.0.1", fake->port(), "second", 60)});

        const LogTail log;
        QProcess p;
        p.start(QStringLiteral(QIV2_CLI), {"check", "--accounts", file, "--format", "json"});
        QVERIFY(QTest::qWaitFor([&] { return loginArrived.load(); }, 10000));
        ::kill(pid_t(p.processId()), signal);
        QVERIFY2(p.waitForFinished(20000), "the stop did not end the check");
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(log.has(QStringLiteral("WARN Check stopped by signal %1: checks under way end at their next "
                                       "step, the others are not started")
                            .arg(signal)));
        QVERIFY(log.has("WARN Operation cancelled during login"));
        const QJsonArray results = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0]["error"].toString(), QString("Cancelled by user"));
        QCOMPARE(results[1]["error"].toString(), QString("Operation cancelled by user"));
        QCOMPARE(fake->connectionCount(), 1);
    }

    // A host that runs only qiv2-cli keeps a bounded history too: check thins it at most once a day, as the
    // desktop program does; --no-history changes nothing.
    void checkThinsTheHistory() {
        removeHistory();
        const auto fake = serverWith(quotaAnswers(90));
        QVERIFY(fake);
        const QString file = accountsFile({account("127.0.0.1", fake->port())});
        const THistoryIdentity id{"127.0.0.1", fake->port(), "alice"};
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 hour = now - 100 * kMsPerDay - (now - 100 * kMsPerDay) % kMsPerHour;
        auto usedOf = [&] {
            QList<qint64> used;
            for (const THistoryReading& r : THistoryStore().Readings(id, 0))
                used << r.UsedKB;
            return used;
        };
        {
            THistoryStore store;
            QVERIFY(store.Append(id, reading(now - 401 * kMsPerDay, 1, 1000)));
            for (int i = 0; i < 12; ++i) // an hour 100 days ago: the highest stays
                QVERIFY(store.Append(id, reading(hour + i * 5 * 60'000, 40 + (i * 7) % 12, 1000)));
            QVERIFY(store.Append(id, reading(now - 10 * kMsPerDay, 60, 1000)));
        }
        QCOMPARE(runCli({"check", "--accounts", file, "--no-history"}).exitCode, 0);
        QCOMPARE(usedOf().size(), 14);

        QCOMPARE(runCli({"check", "--accounts", file}).exitCode, 0);
        QCOMPARE(usedOf(), (QList<qint64>{51, 60, 90}));

        // Once a day: an old reading added since stays until tomorrow's run.
        QVERIFY(THistoryStore().Append(id, reading(hour + 1000, 1, 1000)));
        QCOMPARE(runCli({"check", "--accounts", file}).exitCode, 0);
        QCOMPARE(usedOf(), (QList<qint64>{1, 51, 60, 90, 90}));
    }

    // Ten days of growth against a limit of 1000 KB, then the server announces none (STORAGE 600 0): no
    // limit now, no forecast, whether this check is kept or not.
    void noLimitNoForecast_data() {
        QTest::addColumn<QStringList>("extraArgs");
        QTest::newRow("kept") << QStringList{};
        QTest::newRow("--no-history") << QStringList{"--no-history"};
    }
    void noLimitNoForecast() {
        QFETCH(QStringList, extraArgs);
        removeHistory();
        Answers answers = FakeImapServer::standardAnswers();
        answers["GETQUOTAROOT"] = {{"* QUOTA \"\" (STORAGE 600 0)"}, "OK done"};
        const auto fake = serverWith(answers);
        QVERIFY(fake);
        const QString file = accountsFile({account("127.0.0.1", fake->port())});
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            THistoryStore store;
            for (int d = 0; d < 10; ++d)
                QVERIFY(store.Append({"127.0.0.1", fake->port(), "alice"},
                                     reading(now - (10 - d) * kMsPerDay, 100 + 50 * d, 1000)));
        }
        const CliRun r = runCli(QStringList{"check", "--accounts", file, "--format", "json"} + extraArgs);
        QCOMPARE(r.exitCode, 0);
        const QJsonArray results = jsonResults(r);
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0]["limit_kb"].toInt(), 0);
        QVERIFY2(results[0]["full_in_days"].isNull(), qPrintable(r.out));
    }

    // The report's forecast counts this run's reading, written only after the report, and the readings of
    // a mailbox listed twice before it; unless the run is not kept. -1: no forecast.
    void forecastsOfThisRun_data() {
        QTest::addColumn<QList<int>>("keptUsed"); // one a day, the last yesterday
        QTest::addColumn<int>("copies");
        QTest::addColumn<QStringList>("extraArgs");
        QTest::addColumn<QList<int>>("fullInDays");
        QTest::newRow("own reading the third") << QList<int>{300, 400} << 1 << QStringList{} << QList<int>{5};
        QTest::newRow("listed twice") << QList<int>{200} << 2 << QStringList{} << QList<int>{-1, 2};
        QTest::newRow("--no-history")
            << QList<int>{300, 400} << 1 << QStringList{"--no-history"} << QList<int>{-1};
    }
    void forecastsOfThisRun() {
        QFETCH(QList<int>, keptUsed);
        QFETCH(int, copies);
        QFETCH(QStringList, extraArgs);
        QFETCH(QList<int>, fullInDays);
        removeHistory();
        const auto fake = serverWith(quotaAnswers(500));
        QVERIFY(fake);
        const QString file = accountsFile(QList<TMailAccount>(copies, account("127.0.0.1", fake->port())));
        const THistoryIdentity id{"127.0.0.1", fake->port(), "alice"};
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            THistoryStore store;
            for (qsizetype d = 0; d < keptUsed.size(); ++d)
                QVERIFY(
                    store.Append(id, reading(now - (keptUsed.size() - d) * kMsPerDay, keptUsed[d], 1000)));
        }
        const CliRun r = runCli(QStringList{"check", "--accounts", file, "--format", "json"} + extraArgs);
        QCOMPARE(r.exitCode, 0);
        QList<int> got;
        for (const QJsonValue result : jsonResults(r))
            got << (result["full_in_days"].isNull() ? -1 : result["full_in_days"].toInt());
        QCOMPARE(got, fullInDays);
        const qsizetype written = extraArgs.contains("--no-history") ? 0 : copies;
        QCOMPARE(THistoryStore().Readings(id, 0).size(), keptUsed.size() + written);
    }

    // qiv2-cli history on a file it cannot read says so, and leaves the file to the desktop program, which
    // keeps a damaged one aside.
    void historyOfADamagedFile_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("a damaged page") << "page";
    }
    void historyOfADamagedFile() {
        QFETCH(QString, damage);
        removeHistory();
        const QString path = THistoryStore::GetHistoryFilePath();
        if (damage == "garbage") {
            writeBytes(path, QByteArray("this is no database\n").repeated(500));
        } else {
            {
                THistoryStore store;
                THistoryReading r = reading(QDateTime::currentMSecsSinceEpoch() - kMsPerDay, 10, 1000);
                r.Alert = QString(200, 'a');
                for (int i = 0; i < 2000; ++i)
                    QVERIFY(store.Append({"imap.example", 993, "alice"}, r));
            } // closed: the readings are in the file itself
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 200'000);
            QVERIFY(f.seek(f.size() / 3));
            f.write(QByteArray(f.size() / 3, '\xa5'));
        }
        const QByteArray before = readAll(path);
        const CliRun r = runCli({"history", "--days", "3"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.startsWith("qiv2-cli history: " + path + ": cannot read the readings: "),
                 qPrintable(r.err));
        QCOMPARE(r.err.count('\n'), 1);
        QCOMPARE(readAll(path), before);
    }

    // A second signal ends the program at once, here while the first cannot end a connect that the
    // server's host never completes.
    void secondStopSignal() {
        const FullBacklog unanswered;
        QVERIFY(unanswered.port() != 0);
        const QString file = accountsFile({account("127.0.0.1", unanswered.port(), "alice", 30)});
        const LogTail log;
        QProcess p;
        p.start(QStringLiteral(QIV2_CLI), {"check", "--accounts", file, "--format", "json"});
        QVERIFY(QTest::qWaitFor([&] { return log.has("INFO >>> Attempting to connect..."); }, 10000));
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return log.has(
                    "WARN Check stopped by signal 15: checks under way end at their next step, the "
                    "others are not started");
            },
            10000));
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TestCliCheck)
#include "tst_cli_check.moc"
