// Quota checks, connection tests and qiv2-cli check/test against a real Dovecot.
#include "CliRun.h"
#include "DovecotServer.h"
#include "LogTail.h"
#include "TestHome.h"
#include "history/HistoryStore.h"
#include "imap/AccountConnection.h"
#include "imap/IMAPLogin.h"
#include "imap/IMAPQuotaHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Holds a literal backslash and a double quote, the two characters that need escaping inside an
// IMAP quoted string, so the "quoted" user only logs in if the client escapes its password
// correctly.
const QString kQuotedPassword = QStringLiteral("pa\\ss\"w0rd");
// Lists every correct password given to the Dovecot users in initTestCase, so it must grow with
// that user list; noPasswordInTheLog adds the wrong one used by several tests and asserts that
// none of them reaches the log file.
const QStringList kPasswords{"alice-Secret1", "half-Secret2",    "full-Secret3",  "none-Secret4",
                             kQuotedPassword, "counted-Secret5", "domain-Secret6"};

// Picks which Dovecot listener an account points at. Test rows store it as an int, and portOf
// turns it into a port.
enum Listener { Imaps993, StartTls, NoTls, ImplicitOtherPort };

} // namespace

// QtTest runs the private slots in declaration order and shares the TestHome and the server across
// them, so later slots depend on initTestCase and on the order they appear in.
class TestImapQuota : public QObject {
    Q_OBJECT
    TestHome home;
    // Created in initTestCase. portOf dereferences it, so no account may be built before that slot
    // has run.
    std::unique_ptr<DovecotServer> dovecot;

    // Imaps993 is the one fixed port; the other listeners report their ports from the running
    // server.
    quint16 portOf(Listener l) const {
        switch (l) {
        case Imaps993:
            return 993;
        case StartTls:
            return dovecot->startTlsPort();
        case NoTls:
            return dovecot->noTlsPort();
        case ImplicitOtherPort:
            return dovecot->implicitTlsPort();
        }
        // Reached only by an int that matches no enumerator, for example a bad cast from a data
        // column.
        return 0;
    }

    // The 5-second timeout is what the trace later reports as "timeout: 5000ms" in
    // successfulTraceInOrder; quotaCheck lowers it for the TLS-only row.
    TMailAccount account(Listener l, const QString& user, const QString& password, bool ssl) const {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = portOf(l);
        a.User = user;
        a.Password = password;
        a.SSL_Required = ssl;
        a.Timeout_Seconds = 5;
        return a;
    }

private slots:
    // Each user pairs a password with a Dovecot quota rule and an amount of stored mail, chosen so
    // the expected percentages follow: half holds 6 MiB of 10M, which is 60 %, and full holds 2
    // MiB of 1M, which is over the limit.
    void initTestCase() {
        DovecotServer::Options options;
        // Port 993 is privileged and may not be available, so quotaCheck skips its row when
        // listensOn993 reports failure instead of failing the whole case.
        options.listenOn993 = true;
        dovecot = std::make_unique<DovecotServer>(
            QList<DovecotUser>{{"alice", "alice-Secret1", "*:storage=1G", 5 * 1024 * 1024},
                               {"half", "half-Secret2", "*:storage=10M", 6 * 1024 * 1024},
                               {"full", "full-Secret3", "*:storage=1M", 2 * 1024 * 1024},
                               {"none", "none-Secret4", "", 0},
                               {"quoted", kQuotedPassword, "*:storage=1G", 1024 * 1024},
                               // 9 messages of 10 allowed in a nearly empty 1 GB
                               {"counted", "counted-Secret5", "*:storage=1G:messages=10", 10 * 1024, 9},
                               // a nearly empty 1 GB of its own behind a full domain root
                               {"domain", "domain-Secret6", "*:storage=1G", 150 * 1024, 1, "*:storage=200K"}},
            options);
        // A failed start aborts the whole test case, because every later slot needs the server.
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        // Points the client at the server's CA certificate. Without it, every TLS row would fail
        // certificate checks instead of reaching login.
        home.writeConfig("[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n");
    }

    // max is the expected limit in KB, as the trace line ">>> Max: 1048576 KB" shows: 1G is
    // 1048576, 10M is 10240 and 1M is 1024. Percent is given as a range because stored mail takes
    // a little more space than its raw size.
    void quotaCheck_data() {
        QTest::addColumn<int>("listener");
        QTest::addColumn<bool>("ssl");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("minPercent");
        QTest::addColumn<int>("maxPercent");
        QTest::addColumn<QString>("error"); // expected start of the error text; empty: success
        QTest::addColumn<QString>("traceLine");

        // alice stores 5 MiB in 1 GiB, about 0.5 %, hence the 0 to 1 range.
        QTest::newRow("implicit TLS on 993") << int(Imaps993) << true << "alice"
                                             << "alice-Secret1" << 1048576 << 0 << 1 << ""
                                             << ">>> Using Implicit TLS (port 993)";
        QTest::newRow("STARTTLS") << int(StartTls) << true << "alice"
                                  << "alice-Secret1" << 1048576 << 0 << 1 << ""
                                  << ">>> Using Explicit TLS (STARTTLS)";
        QTest::newRow("plain") << int(NoTls) << false << "alice"
                               << "alice-Secret1" << 1048576 << 0 << 1 << ""
                               << ">>> Using plain connection (no TLS)";
        // 6 MiB of 10 MiB is 60 %; the window 58 to 62 absorbs the size of the stored messages.
        QTest::newRow("60 percent") << int(StartTls) << true << "half"
                                    << "half-Secret2" << 10240 << 58 << 62 << ""
                                    << ">>> Found QUOTA line at index 0";
        // full holds about twice its 1 MB limit, yet the row expects Percent to be exactly 100.
        QTest::newRow("over the limit") << int(StartTls) << true << "full"
                                        << "full-Secret3" << 1024 << 100 << 100 << ""
                                        << ">>> Percent: 100%";
        // With no quota rule, the server answers OK without a QUOTA line. The expected result is
        // zero everywhere with no error.
        QTest::newRow("no quota rule: 0 of 0, no error")
            << int(StartTls) << true << "none"
            << "none-Secret4" << 0 << 0 << 0 << ""
            << ">>> Server responded OK but no QUOTA/STORAGE found";
        // 9 of 10 messages is 90 %, far above the storage share of the nearly empty 1 GB, so the
        // message limit becomes the headline while Max still reports the storage limit of 1048576
        // KB.
        QTest::newRow("a message limit is the headline") << int(StartTls) << true << "counted"
                                                         << "counted-Secret5" << 1048576 << 90 << 90 << ""
                                                         << ">>> Headline: MESSAGE of root \"User quota\"";
        // 150 KiB against the 200K domain root is 75 %, much fuller than the user root, so Max is
        // 200 and Percent must fall between 70 and 85.
        QTest::newRow("the fuller of two roots")
            << int(StartTls) << true << "domain"
            << "domain-Secret6" << 200 << 70 << 85 << ""
            << ">>> Quota roots of INBOX: \"User quota\", \"Domain quota\"";
        QTest::newRow("password with backslash and quote")
            << int(StartTls) << true << "quoted" << kQuotedPassword << 1048576 << 0 << 1 << ""
            << ">>> Max: 1048576 KB";
        QTest::newRow("wrong password")
            << int(StartTls) << true << "alice"
            << "wrong-Secret9" << 0 << 0 << 0
            << "ERROR during IMAP login on 127.0.0.1: [AUTHENTICATIONFAILED] Authentication failed."
            << ">>> EXCEPTION during login phase: [AUTHENTICATIONFAILED] Authentication failed.";
        // The plain-only listener offers no STARTTLS, and because ssl is required the client
        // refuses to continue in clear text.
        QTest::newRow("TLS required but no STARTTLS offered")
            << int(NoTls) << true << "alice"
            << "alice-Secret1" << 0 << 0 << 0
            << "ERROR connecting to 127.0.0.1: Server does not offer STARTTLS"
            << ">>> EXCEPTION during connect phase: Server does not offer STARTTLS";
        // Only the prefix of the error is fixed here, because the rest depends on how the
        // handshake stalls; the trace line shows STARTTLS was chosen for this port, just as on the
        // StartTls listener.
        QTest::newRow("TLS-only port, STARTTLS expected")
            << int(ImplicitOtherPort) << true << "alice"
            << "alice-Secret1" << 0 << 0 << 0 << "ERROR connecting to 127.0.0.1: "
            << ">>> Using Explicit TLS (STARTTLS)";
    }
    void quotaCheck() {
        QFETCH(int, listener);
        QFETCH(bool, ssl);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, max);
        QFETCH(int, minPercent);
        QFETCH(int, maxPercent);
        QFETCH(QString, error);
        QFETCH(QString, traceLine);
        // Skipping keeps an unprivileged run green; port993Error explains why the bind failed.
        if (listener == Imaps993 && !dovecot->listensOn993())
            QSKIP(qPrintable("implicit TLS needs 127.0.0.1:993: " + dovecot->port993Error()));

        TMailAccount a = account(Listener(listener), user, password, ssl);
        // Without this, the row would wait the full 5 seconds for a greeting that the TLS-only
        // listener never sends in plain text.
        if (listener == ImplicitOtherPort)
            a.Timeout_Seconds = 1; // the TLS server waits for a handshake that never comes
        // Created before the call, so its text holds only the lines this check writes.
        const LogTail log;
        TQuota q;
        ConnectAndGetQuota(a, q);
        // For success rows, error is empty and left(0) compares two empty strings, so the next
        // check, on EndWithError, is what proves that no error was set.
        QCOMPARE(q.Error.left(error.size()), error);
        QCOMPARE(q.EndWithError, !error.isEmpty());
        // Failure rows expect Max and Percent to be left at 0.
        QCOMPARE(q.Max, max);
        QVERIFY2(q.Percent >= minPercent && q.Percent <= maxPercent, qPrintable(QString::number(q.Percent)));
        // Used is only required where a limit exists; the "none" row has no rule and stays at 0.
        if (error.isEmpty() && max > 0)
            QVERIFY(q.Used > 0);
        // Log lines end in CRLF and the message follows "] ", so wrapping traceLine this way
        // matches a whole message rather than part of a longer one.
        QVERIFY2(log.text().contains("] " + traceLine + "\r\n"), qPrintable(log.text()));
        // Expected on failure rows too: the session-completed line is written whether or not login
        // worked.
        QVERIFY(log.has("INFO IMAP session completed for 127.0.0.1"));
        if (error.isEmpty())
            QVERIFY(log.has("INFO >>> SUCCESS: Authenticated to 127.0.0.1 (state=2)"));
    }

    // Checks that the full trace of one successful STARTTLS check appears in its exact order, not
    // just that its lines are present.
    void successfulTraceInOrder() {
        const LogTail log;
        TQuota q;
        ConnectAndGetQuota(account(StartTls, "half", "half-Secret2", true), q);
        QVERIFY(!q.EndWithError);
        const QString sep(40, '=');
        QStringList expected{sep,
                             "STARTING IMAP connection for 127.0.0.1",
                             "User: half",
                             "Port: " + QString::number(dovecot->startTlsPort()),
                             "SSL: True",
                             "AuthMethod: 0 OAuth2Provider: 0 RefreshToken: EMPTY",
                             ">>> Will use: PASSWORD",
                             sep,
                             ">>> Creating IMAP4 component with timeout: 5000ms",
                             ">>> Setting up SSL/TLS connection...",
                             ">>> Using Explicit TLS (STARTTLS)",
                             ">>> Attempting to connect...",
                             ">>> SUCCESS: Connected to 127.0.0.1",
                             ">>> Attempting password login...",
                             "AuthenticateConnectedIMAP: UseOAuth2=False AuthMethod=0 Provider=0",
                             ">>> SUCCESS: Authenticated to 127.0.0.1 (state=2)",
                             ">>> Requesting quota information..."};
        QStringList got;
        // Drops the two bracketed "] " prefixes of each log line and keeps the rest, including any
        // later "] " inside the message.
        for (const QString& line : log.text().split("\r\n", Qt::SkipEmptyParts))
            got << line.section("] ", 2);
        // Comparing from index 0 only works because the tail starts empty; the first 17 lines
        // contain nothing that changes from run to run.
        QCOMPARE(got.mid(0, expected.size()), expected);
        QVERIFY(QRegularExpression("^>>> Sending command: C\\d+ GETQUOTAROOT INBOX$")
                    .match(got.value(17))
                    .hasMatch());
        QCOMPARE(got.mid(18, 5), (QStringList{">>> Response Code: OK", ">>> Response Text line count: 1",
                                              ">>> Response[0]: " + got.value(20).section(": ", 1),
                                              ">>> Found QUOTA line at index 0",
                                              ">>> Parsing quota from: " + got.value(20).section(": ", 1)}));
        QVERIFY(got.value(20).contains("QUOTA \"User quota\" (STORAGE "));
        // The last five lines close the session in a fixed order, whatever number of response
        // lines came before them.
        QCOMPARE(got.mid(got.size() - 5),
                 (QStringList{">>> Disconnecting from 127.0.0.1", ">>> Disconnected successfully", sep,
                              "IMAP session completed for 127.0.0.1", sep}));
    }

    // The first login runs before the tail exists, so the tail sees only the failed password login
    // and the closed port.
    void connectionTest() {
        QVERIFY(IMAPLogin(account(StartTls, "alice", "alice-Secret1", true)));
        const LogTail log;
        QVERIFY(!IMAPLogin(account(StartTls, "alice", "wrong-Secret9", true)));
        QVERIFY(log.has("INFO IMAPLogin: UseOAuth2=False AuthMethod=0 Provider=0"));
        QVERIFY2(
            log.has(
                "ERROR IMAPLogin: Login error on 127.0.0.1 -> [AUTHENTICATIONFAILED] Authentication failed."),
            qPrintable(log.text()));
        // Relies on nothing listening on loopback port 1, so connecting fails before any IMAP
        // exchange.
        TMailAccount closed = account(StartTls, "alice", "alice-Secret1", true);
        closed.Port = 1;
        QVERIFY(!IMAPLogin(closed));
        // The level and the message are checked apart, since the prefix between them varies.
        QVERIFY(log.text().contains("[ERROR] ") &&
                log.text().contains("] IMAPLogin: fatal error on 127.0.0.1\r\n"));
    }

    // qiv2-cli check reads the accounts, checks them one after another and never writes the file.
    void cliCheck_data() {
        // Expected exit codes: 0 when every account is below the threshold, 1 when one is at or
        // above it, 2 for critical or failed checks, 3 for usage errors.
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QStringList>("extraArgs");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("all below the threshold") << QStringList{"alice", "none"} << QStringList{} << 80 << 0;
        // half at 60 % reaches the threshold of 50 but not the default critical level, so the exit
        // code is 1.
        QTest::newRow("one at the threshold") << QStringList{"alice", "half"} << QStringList{} << 50 << 1;
        // Lowering critical to 55 makes half's 60 % critical, so the same data exits with 2.
        QTest::newRow("one at the critical level")
            << QStringList{"alice", "half"} << QStringList{"--critical", "55"} << 50 << 2;
        QTest::newRow("over the limit is critical") << QStringList{"full"} << QStringList{} << 80 << 2;
        QTest::newRow("failed check") << QStringList{"alice", "wrong"} << QStringList{} << 80 << 2;
        QTest::newRow("host filter matches nothing")
            << QStringList{"alice"} << QStringList{"--host", "elsewhere.example"} << 80 << 3;
        QTest::newRow("bad format is a usage error")
            << QStringList{"alice"} << QStringList{"--format", "xml"} << 80 << 3;
    }
    void cliCheck() {
        QFETCH(QStringList, users);
        QFETCH(QStringList, extraArgs);
        QFETCH(int, threshold);
        QFETCH(int, exitCode);
        const QMap<QString, QString> passwords{{"alice", "alice-Secret1"},
                                               {"half", "half-Secret2"},
                                               {"full", "full-Secret3"},
                                               {"none", "none-Secret4"},
                                               {"wrong", "wrong-Secret9"}};
        // MailAccounts and TheSettings are globals shared with other slots, so each CLI test
        // rebuilds them before writing its accounts file.
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TheSettings.OccupationThreshold = threshold;
        for (const QString& u : users)
            MailAccounts.Add(account(StartTls, u == "wrong" ? "alice" : u, passwords.value(u), true));
        QTemporaryDir dir;
        const QString file = dir.filePath("accounts.qiv");
        SaveAccountsToFile(file);
        // The content and the modification time are captured before the run, to prove afterwards
        // that check never rewrites the file.
        const QByteArray before = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        const QDateTime modified = QFileInfo(file).lastModified();

        const CliRun r = runCli(QStringList{"check", "--accounts", file, "--format", "json"} + extraArgs);
        QCOMPARE(r.exitCode, exitCode);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QCOMPARE(QFileInfo(file).lastModified(), modified);
        // A usage error prints nothing on stdout and a single line on stderr, and no accounts are
        // checked.
        if (exitCode == 3) {
            QVERIFY(r.out.isEmpty());
            QCOMPARE(r.err.count('\n'), 1);
            return;
        }
        // One JSON object per account, in the order the accounts were added.
        const QJsonArray results = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(results.size(), users.size());
        for (int i = 0; i < users.size(); ++i) {
            const QJsonObject o = results[i].toObject();
            QCOMPARE(o["host"].toString(), QString("127.0.0.1"));
            QVERIFY(o.contains("duration_ms") && o["duration_ms"].toInt() >= 0);
            if (users[i] == "wrong") {
                QVERIFY(o["error"].toString().startsWith("ERROR during IMAP login on 127.0.0.1: "));
                QCOMPARE(o["used_kb"].toInt(), 0);
            } else {
                QVERIFY(o["error"].isNull());
                // A successful result has exactly 11 keys, so adding or removing a field changes
                // this count.
                QCOMPARE(o.keys().size(), 11);
                QVERIFY(o["alert"].isNull());
            }
        }
    }

    // Each finished check of qiv2-cli check is a reading that qiv2-cli history shows; --no-history keeps
    // none.
    void cliHistory() {
        // Starts with one account that succeeds and one that fails, and with the history file
        // removed, so only readings from this test are counted.
        MailAccounts.Clear();
        TheSettings = TConfigData();
        MailAccounts.Add(account(StartTls, "half", "half-Secret2", true));
        MailAccounts.Add(account(StartTls, "alice", "wrong-Secret9", true));
        QTemporaryDir dir;
        const QString file = dir.filePath("accounts.qiv");
        SaveAccountsToFile(file);
        QFile::remove(THistoryStore::GetHistoryFilePath());

        QCOMPARE(runCli({"check", "--accounts", file}).exitCode, 2);
        // Same accounts with --no-history: if this run recorded anything, the history would hold
        // four readings instead of two.
        QCOMPARE(runCli({"check", "--accounts", file, "--no-history"}).exitCode, 2);
        const CliRun r = runCli({"history", "--format", "json", "--host", "127.0.0.1"});
        QCOMPARE(r.exitCode, 0);
        const QJsonArray readings = QJsonDocument::fromJson(r.out.toUtf8()).array();
        // Two readings from the first run only; the expected order is alice, then half, the
        // reverse of the order in which they were added.
        QCOMPARE(readings.size(), 2);
        QCOMPARE(readings[0]["user"].toString(), QString("alice"));
        QCOMPARE(readings[0]["ok"], QJsonValue(false));
        QVERIFY(readings[0]["error"].toString().startsWith("ERROR during IMAP login on 127.0.0.1: "));
        QCOMPARE(readings[1]["user"].toString(), QString("half"));
        QCOMPARE(readings[1]["ok"], QJsonValue(true));
        QVERIFY(readings[1]["limit_kb"].toInt() > 0);
        const QString csv = runCli({"history", "--format", "csv"}).out;
        // A header plus two rows gives exactly three CRLF line ends.
        QVERIFY2(csv.startsWith("host,port,user,time,used_kb,limit_kb,ok,error,alert\r\n") &&
                     csv.count("\r\n") == 3,
                 qPrintable(csv));
        // A day count of 0 is rejected with exit code 2.
        QCOMPARE(runCli({"history", "--days", "0"}).exitCode, 2);
    }

    void cliFormatsAndTest() {
        MailAccounts.Clear();
        TheSettings = TConfigData();
        MailAccounts.Add(account(StartTls, "half", "half-Secret2", true));
        MailAccounts.Add(account(StartTls, "full", "full-Secret3", true));
        QTemporaryDir dir;
        const QString file = dir.filePath("accounts.qiv");
        SaveAccountsToFile(file);

        CliRun r = runCli({"check", "--accounts", file});
        QCOMPARE(r.exitCode, 2);
        // The default text format begins with a table header; "10.00 MB" is half's limit and
        // "100%" is full's usage.
        QVERIFY(r.out.startsWith("Host"));
        QVERIFY2(r.out.contains("over threshold") && r.out.contains("10.00 MB") && r.out.contains("100%"),
                 qPrintable(r.out));

        r = runCli({"check", "--accounts", file, "--format", "nagios"});
        QCOMPARE(r.exitCode, 2);
        // Nagios perfdata thresholds are 80 % and 95 % of the limit in bytes: 10485760 gives
        // 8388608 and 9961472, and 1048576 gives 838860 and 996147, truncated.
        QVERIFY2(QRegularExpression(
                     "^QUOTA CRITICAL - 2 mailboxes checked, 1 at or above 80% \\(full@127\\.0\\.0\\.1 "
                     "100%\\) \\| 'half@127\\.0\\.0\\.1'=\\d+B;8388608;9961472;0;10485760 "
                     "'full@127\\.0\\.0\\.1'=\\d+B;838860;996147;0;1048576\\n$")
                     .match(r.out)
                     .hasMatch(),
                 qPrintable(r.out));

        // The --host filter still matches both accounts, so full's critical usage keeps the exit
        // code at 2.
        r = runCli({"check", "--accounts", file, "--format", "prometheus", "--host", "127.0.0.1"});
        QCOMPARE(r.exitCode, 2);
        const QString labels =
            "host=\"127.0.0.1\",port=\"" + QString::number(dovecot->startTlsPort()) + "\",user=";
        QVERIFY(r.out.contains("qiv2_quota_limit_bytes{" + labels + "\"half\"} 10485760\n"));
        QVERIFY(r.out.contains("qiv2_quota_check_success{" + labels + "\"full\"} 1\n"));
        // Duration is printed in seconds with six decimals, so its value is matched by pattern.
        QVERIFY(QRegularExpression("qiv2_quota_check_duration_seconds\\{" +
                                   QRegularExpression::escape(labels) + "\"half\"\\} \\d+\\.\\d{6}\\n")
                    .match(r.out)
                    .hasMatch());

        const QString where = "127.0.0.1:" + QString::number(dovecot->startTlsPort());
        // test, unlike check, reports connection success only, and exits with 0.
        r = runCli({"test", "--host", "127.0.0.1", "--accounts", file});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, "Successful testing connection on " + where + "\n");

        MailAccounts.Clear();
        // The same host with a bad password makes the next test run fail with exit code 2.
        MailAccounts.Add(account(StartTls, "half", "wrong-Secret9", true));
        SaveAccountsToFile(file);
        r = runCli({"test", "--host", "127.0.0.1", "--accounts", file});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, "ERROR testing connection on " + where + "\n");
    }

    // A message limit and a second root through every format of qiv2-cli check, and into the history.
    void cliResourcesBeyondStorage() {
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TheSettings.OccupationThreshold = 80;
        MailAccounts.Add(account(StartTls, "counted", "counted-Secret5", true));
        MailAccounts.Add(account(StartTls, "domain", "domain-Secret6", true));
        QTemporaryDir dir;
        const QString file = dir.filePath("accounts.qiv");
        SaveAccountsToFile(file);
        QFile::remove(THistoryStore::GetHistoryFilePath());

        // 90 % of the messages: over the threshold, below critical.
        CliRun r = runCli({"check", "--accounts", file, "--format", "json"});
        // counted's 90 % is above the threshold of 80 and below the critical level of 95, so the
        // exit code is 1, not 2.
        QCOMPARE(r.exitCode, 1);
        const QJsonArray results = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(results[0]["percent"].toInt(), 90);
        QCOMPARE(results[0]["headline"].toString(), QString("MESSAGE"));
        QCOMPARE(results[0]["limit_kb"].toInteger(), 1048576);
        QCOMPARE(results[0]["resources"].toArray().size(), 2);
        // The second resource of the user root is the message count, 9 of a limit of 10.
        QCOMPARE(results[0]["resources"][1].toObject(),
                 (QJsonObject{{"root", "User quota"}, {"name", "MESSAGE"}, {"usage", 9}, {"limit", 10}}));
        QCOMPARE(results[1]["headline"].toString(), QString("STORAGE"));
        // domain's headline limit of 200 KB comes from the fuller Domain quota root, not from its
        // own 1 GB.
        QCOMPARE(results[1]["limit_kb"].toInteger(), 200);
        QCOMPARE(results[1]["resources"].toArray().size(), 2);
        QCOMPARE(results[1]["resources"][1]["root"].toString(), QString("Domain quota"));

        r = runCli({"check", "--accounts", file, "--format", "nagios", "--no-history"});
        QCOMPARE(r.exitCode, 1);
        // The thresholds are truncated from 80 % and 95 % of each limit: 1073741824 gives
        // 858993459 and 1020054732, 10 messages give 8 and 9, and 204800 gives 163840 and 194560.
        QVERIFY2(QRegularExpression(
                     "^QUOTA WARNING - 2 mailboxes checked, 1 at or above 80% "
                     "\\(counted@127\\.0\\.0\\.1 90% of the message limit\\) \\| "
                     "'counted@127\\.0\\.0\\.1'=\\d+B;858993459;1020054732;0;1073741824 "
                     "'counted@127\\.0\\.0\\.1 messages'=9;8;9;0;10 "
                     "'domain@127\\.0\\.0\\.1 \\(User quota\\)'=\\d+B;858993459;1020054732;0;1073741824 "
                     "'domain@127\\.0\\.0\\.1 \\(Domain quota\\)'=\\d+B;163840;194560;0;204800\\n$")
                     .match(r.out)
                     .hasMatch(),
                 qPrintable(r.out));

        r = runCli({"check", "--accounts", file, "--format", "prometheus", "--no-history"});
        QCOMPARE(r.exitCode, 1);
        // promtool must be on PATH; it validates the exposition format, and any output at all,
        // even a warning, fails the check.
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start("promtool", {"check", "metrics"});
        promtool.write(r.out.toUtf8());
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        const QByteArray said = promtool.readAll();
        QVERIFY2(said.isEmpty() && promtool.exitCode() == 0, said.constData());
        const QString labels =
            "host=\"127.0.0.1\",port=\"" + QString::number(dovecot->startTlsPort()) + "\",user=";
        QVERIFY(r.out.contains("qiv2_quota_used_messages{" + labels + "\"counted\"} 9\n"));
        QVERIFY(r.out.contains("qiv2_quota_used_ratio{" + labels + "\"counted\"} 0.9\n"));
        // The root label separates the two storage limits of the same user, which would otherwise
        // be duplicate series.
        QVERIFY(r.out.contains("qiv2_quota_limit_bytes{" + labels +
                               "\"domain\",root=\"Domain quota\"} 204800\n"));
        QVERIFY(r.out.contains("qiv2_quota_limit_bytes{" + labels +
                               "\"domain\",root=\"User quota\"} 1073741824\n"));

        // The history keeps every resource of the check.
        r = runCli({"history", "--format", "json", "--host", "127.0.0.1"});
        // Only the first check above wrote history; the nagios and prometheus runs used
        // --no-history.
        const QJsonArray readings = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(readings.size(), 2);
        QCOMPARE(readings[0]["headline"].toString(), QString("MESSAGE"));
        // The stored resources must equal the ones the json output reported for the same run.
        QCOMPARE(readings[0]["resources"], results[0]["resources"]);
        QCOMPARE(readings[1]["resources"], results[1]["resources"]);
    }

    // Last: no password used above may appear anywhere in the log.
    void noPasswordInTheLog() {
        // Reads the whole log file rather than a tail, so it also covers lines written by earlier
        // slots; it needs to run last, after all of them.
        QFile log(GetLogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        // Proves that the log holds protocol traffic, so the absence of passwords is not just the
        // result of an empty file.
        QVERIFY(text.contains("GETQUOTAROOT INBOX"));
        for (const QString& p : kPasswords + QStringList{"wrong-Secret9"})
            QVERIFY2(!text.contains(p.toUtf8()), qPrintable(p));
    }
};

// Runs without a GUI application object; the moc include is needed because the class with Q_OBJECT
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestImapQuota)
#include "tst_imap_quota.moc"
