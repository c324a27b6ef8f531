// The IMAP client against a scripted server, for answers and failures a real server will not give.
#include "FakeImapServer.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestPki.h"
#include "imap/CancellationToken.h"
#include "imap/IMAPLogin.h"
#include "imap/IMAPQuotaHelper.h"
#include "imap/IndyEventHelper.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

namespace {

using Answers = QHash<QByteArray, FakeImapServer::Answer>;

// Runs the IMAP quota check and the connection test against a local scripted server, to cover
// answers and failures that a real server will not give on demand. Each test builds a script and
// starts a fake server through server(), presenting certificates from a PKI generated once in
// initTestCase. It then either calls ConnectAndGetQuota and IMAPLogin on an account from
// account(), or drives an ImapClient directly. It checks the resulting TQuota, the lines the
// server received and the log captured by LogTail. The global cancellation token is shared by all
// tests, so cleanup resets it after each one. The password holds a backslash and a double quote so
// that wireFormat can check the quoted-string escaping, and noPasswordInTheLog searches the log
// for its "fake-Secret" part.
const QString kPassword = QStringLiteral("fake-Secret\\7\"x");

// A handler that answers like answering(answers) and runs an action when a command arrives, before its answer
// goes out: run after it, a busy machine could let the client read the answer and take its next step before
// the action had happened.
FakeImapServer::Handler onCommand(const QByteArray& command, std::function<void()> action, Answers answers) {
    // The standard handler is built once, outside the lambda, and copied into it, so every call
    // shares the same answer table.
    const FakeImapServer::Handler answer = FakeImapServer::answering(std::move(answers));
    // The action runs before the answer is produced, never after. A test can therefore rely on the
    // cancellation being in place by the time the client reads this command's answer.
    return [command, action = std::move(action), answer](const QByteArray& line) {
        if (FakeImapServer::commandOf(line) == command)
            action();
        return answer(line);
    };
}

// Used as the onCommand action so that a check is stopped exactly when a chosen command reaches
// the server; cleanup undoes it after the test.
void cancelChecks() {
    GlobalCancellationToken.load()->Cancel();
}

// Control characters are those in the Unicode Cc category; the tests use this to show that a
// server's text reaches TQuota::Error with none left in it.
bool hasControlCharacters(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Settings for driving an ImapClient directly: the local host, and 3000 ms for both connecting and
// each read, so a stuck test ends within seconds.
ImapClientSettings clientSettings(quint16 port, ImapTlsMode tls) {
    ImapClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.TlsMode = tls;
    settings.ConnectTimeoutMs = settings.ReadTimeoutMs = 3000;
    return settings;
}

// True if any line the server received so far carries this command, whatever its tag. The tests
// use it to show that a step was never reached.
bool receivedCommand(const FakeImapServer& server, const QByteArray& command) {
    for (const QByteArray& line : server.receivedLines())
        if (FakeImapServer::commandOf(line) == command)
            return true;
    return false;
}

} // namespace

// Test functions run in declaration order, so noPasswordInTheLog, the last one, sees the log
// written by all the others.
class TestImapFake : public QObject {
    Q_OBJECT
    TestHome home;
    // The temporary directory outlives pki, which writes its certificates and keys into it.
    QTemporaryDir pkiDir;
    std::unique_ptr<TestPki> pki;

    // A started server in the given mode, presenting the trusted localhost certificate unless told otherwise.
    std::unique_ptr<FakeImapServer> server(FakeImapServer::Mode mode, FakeImapServer::Script script,
                                           quint16 port = 0, QString cert = {}, QString key = {}) {
        // An empty cert or key path falls back to the trusted localhost pair; the certificates
        // test passes other pairs to provoke handshake failures.
        auto s = std::make_unique<FakeImapServer>(mode, std::move(script));
        s->setCertificate(cert.isEmpty() ? pki->serverCertPath() : cert,
                          key.isEmpty() ? pki->serverKeyPath() : key);
        // A port that cannot be bound, such as 993 without privileges, yields nullptr rather than
        // a failed check. Callers decide whether that is fatal.
        if (!s->listen(port))
            return nullptr;
        return s;
    }

    // Every account uses user "alice" and kPassword on the local host. ssl sets SSL_Required, and
    // the 3 s default time-out keeps failing tests short, while the cancellation tests pass 60 to
    // prove a stop does not wait for it.
    static TMailAccount account(quint16 port, bool ssl, int timeoutSeconds = 3) {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = port;
        a.User = "alice";
        a.Password = kPassword;
        a.SSL_Required = ssl;
        a.Timeout_Seconds = timeoutSeconds;
        return a;
    }

private slots:
    // The generated CA is added through the [TLS] ExtraCAFile setting, so the default server
    // certificate is trusted while the "untrusted" one, issued elsewhere, is not.
    void initTestCase() {
        pki = std::make_unique<TestPki>(pkiDir.path());
        QVERIFY2(pki->generate(), qPrintable(pki->errorString()));
        home.writeConfig("[TLS]\nExtraCAFile=" + pki->caCertPath() + "\n");
    }

    // Runs after every test function and data row; without it, one cancelled check would leave
    // every later check cancelled before it connects.
    void cleanup() { GlobalCancellationToken.load()->Reset(); }

    // One check against a scripted answer; the error text (or its start) and the figures.
    void scriptedAnswers_data() {
        // mode is stored as an int because the data column needs a registered type;
        // scriptedAnswers converts it back to FakeImapServer::Mode.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("greeting"); // empty: the standard greeting
        QTest::addColumn<QByteArray>("command");  // the command whose answer is replaced
        QTest::addColumn<QList<QByteArray>>("untagged");
        QTest::addColumn<QByteArray>("tagged");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<QString>("logLine");
        const int plain = int(FakeImapServer::Mode::Plain), startTls = int(FakeImapServer::Mode::StartTls);
        // 20000 characters exceed the 16384-character line limit without TLS but stay within the
        // 65535 one with TLS, as the next three rows check.
        const QByteArray longName(20000, 'x');

        QTest::newRow("BYE greeting")
            << plain << QByteArray("* BYE Too many connections") << QByteArray() << QList<QByteArray>{}
            << QByteArray()
            << "ERROR connecting to 127.0.0.1: Server refused the connection: Too many "
               "connections"
            << 0LL << 0LL << "";
        QTest::newRow("tagged NO") << plain << QByteArray() << QByteArray("GETQUOTAROOT")
                                   << QList<QByteArray>{} << QByteArray("NO Quota not supported")
                                   << "Server error: NO" << 0LL << 0LL
                                   << "ERROR >>> Server error response: NO";
        QTest::newRow("tagged BAD") << plain << QByteArray() << QByteArray("GETQUOTAROOT")
                                    << QList<QByteArray>{} << QByteArray("BAD Unknown command")
                                    << "Server error: BAD" << 0LL << 0LL << "";
        // Only a MESSAGE limit is given, so Used and Max stay 0. The percentage comes from 996 of
        // 1000, which is 99.6 and is logged as 99%, so the fraction is dropped rather than
        // rounded.
        QTest::newRow("a message limit alone: its percentage, no storage figures")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTAROOT INBOX x", "* QUOTA x (MESSAGE 996 1000)"}
            << QByteArray("OK done") << "" << 0LL << 0LL << "INFO >>> Percent: 99%";
        // Cyrus 3.6 names its annotation quota X-ANNOTATION-STORAGE and may put it first.
        QTest::newRow("Cyrus: annotation storage before storage")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTAROOT INBOX INBOX",
                                 "* QUOTA INBOX (X-ANNOTATION-STORAGE 5 100 STORAGE 700 1000)"}
            << QByteArray("OK Completed") << "" << 700LL << 1000LL << "INFO >>> Percent: 70%";
        // The expected figures are 98 of 100 from "Domain quota", not 19 of 1048576 from "User
        // quota". The QUOTA line for it arrives before the QUOTAROOT line and an unrelated EXISTS
        // line sits in between, so neither order nor interleaving may change the choice.
        QTest::newRow("two roots, the full one first and the roots' line between")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"Domain quota\" (STORAGE 98 100)", "* 3 EXISTS",
                                 "* QUOTAROOT INBOX \"User quota\" \"Domain quota\"",
                                 "* QUOTA \"User quota\" (STORAGE 19 1048576)"}
            << QByteArray("OK Getquotaroot completed") << "" << 98LL << 100LL
            << "INFO >>> Headline: STORAGE of root \"Domain quota\"";
        // 2147483648 is one past the largest signed 32-bit value and 10737418240 is above 2^32, so
        // both figures must pass through the client as 64-bit numbers.
        QTest::newRow("a 10 TB limit, beyond 32 bits")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"\" (STORAGE 2147483648 10737418240)"} << QByteArray("OK") << ""
            << 2147483648LL << 10737418240LL << "INFO >>> Max: 10737418240 KB";
        // No tagged line follows the BYE, so the check must fail even though a valid QUOTA line
        // was already read.
        QTest::newRow("a BYE after a QUOTA line: the answer is not whole")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA a (STORAGE 1 10)", "* BYE going away"} << QByteArray()
            << "ERROR getting quota: Connection closed by the server (BYE)" << 0LL << 0LL << "";
        // "lots" is not a number, so the second line is rejected and the whole answer fails,
        // although the first line was valid.
        QTest::newRow("a QUOTA line that is none")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA a (STORAGE 1 10)", "* QUOTA b (STORAGE lots 10)"}
            << QByteArray("OK") << "Invalid quota response format" << 0LL << 0LL
            << "ERROR ERROR: not a quota response: QUOTA b (STORAGE lots 10)";
        QTest::newRow("BYE instead of the answer")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* BYE Server shutting down"} << QByteArray()
            << "ERROR getting quota: " << 0LL << 0LL << "INFO >>> Exception class: ImapConnectionClosedError";
        // The line is a single QUOTA answer whose quoted root name alone is 20000 characters long.
        QTest::newRow("over-long line without TLS")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"" + longName + "\" (STORAGE 1 2)"} << QByteArray("OK")
            << "ERROR getting quota: Response line longer than 16384 characters" << 0LL << 0LL << "";
        QTest::newRow("the same line is fine with TLS")
            << startTls << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"" + longName + "\" (STORAGE 1 2)"} << QByteArray("OK") << ""
            << 1LL << 2LL << "";
        QTest::newRow("over-long line with TLS")
            << startTls << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"" + QByteArray(70000, 'x') + "\" (STORAGE 1 2)"}
            << QByteArray("OK") << "ERROR getting quota: Response line longer than 65535 characters" << 0LL
            << 0LL << "";
        QTest::newRow("login refused")
            << plain << QByteArray() << QByteArray("LOGIN") << QList<QByteArray>{}
            << QByteArray("NO [AUTHENTICATIONFAILED] Nope") << "ERROR during IMAP login on 127.0.0.1: " << 0LL
            << 0LL << "ERROR >>> EXCEPTION during login phase: [AUTHENTICATIONFAILED] Nope";
        // A server's texts lose their control characters as they come in: no escape sequence of its
        // choosing reaches a terminal through the error, the log or a report.
        QTest::newRow("escape sequences in a BYE greeting")
            << plain
            << QByteArray("* BYE \x1b]0;owned\x07Too\tmany \xc2\x9b"
                          "2J\x7f")
            << QByteArray() << QList<QByteArray>{} << QByteArray()
            << "ERROR connecting to 127.0.0.1: Server refused the connection: ]0;ownedToo many 2J" << 0LL
            << 0LL
            << "ERROR >>> EXCEPTION during connect phase: Server refused the connection: ]0;ownedToo many 2J";
        // ESC and the \x01 byte are removed while the printable "[2J" that followed ESC stays, in
        // both the error and the log line.
        QTest::newRow("control characters in a refusal")
            << plain << QByteArray() << QByteArray("LOGIN") << QList<QByteArray>{}
            << QByteArray("NO \x1b[2JAccount\x01 locked")
            << "ERROR during IMAP login on 127.0.0.1: [2JAccount locked" << 0LL << 0LL
            << "ERROR >>> EXCEPTION during login phase: [2JAccount locked";
        QTest::newRow("control characters in the quota line")
            << plain << QByteArray() << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTA \"\x1b[5m\" (STORAGE 3 4)"} << QByteArray("OK") << "" << 3LL << 4LL
            << "INFO >>> Response[0]: QUOTA \"[5m\" (STORAGE 3 4)";
    }
    // Every row starts from the standard answers and replaces only one command's answer, and the
    // greeting only when one is given, so each row isolates one deviation.
    void scriptedAnswers() {
        QFETCH(int, mode);
        QFETCH(QByteArray, greeting);
        QFETCH(QByteArray, command);
        QFETCH(QList<QByteArray>, untagged);
        QFETCH(QByteArray, tagged);
        QFETCH(QString, error);
        QFETCH(qint64, used);
        QFETCH(qint64, max);
        QFETCH(QString, logLine);

        // Replacing the answer for LOGIN or GETQUOTAROOT leaves the others standard; an empty
        // command keeps the whole standard exchange.
        Answers answers = FakeImapServer::standardAnswers();
        if (!command.isEmpty())
            answers[command] = {untagged, tagged};
        FakeImapServer::Script script;
        if (!greeting.isEmpty())
            script.greeting = FakeImapReply::line(greeting, true);
        script.handler = FakeImapServer::answering(answers);
        const auto fake = server(FakeImapServer::Mode(mode), script);
        QVERIFY(fake);

        const LogTail log;
        TQuota q;
        ConnectAndGetQuota(account(fake->port(), mode == int(FakeImapServer::Mode::StartTls)), q);
        // Only the start of the error is compared. For an empty expected error, left(0) is empty
        // and always matches, and EndWithError must then be false.
        QCOMPARE(q.Error.left(error.size()), error);
        QCOMPARE(q.EndWithError, !error.isEmpty());
        QCOMPARE(q.Used, used);
        QCOMPARE(q.Max, max);
        if (!logLine.isEmpty())
            QVERIFY2(log.has(logLine), qPrintable(log.text()));
        // Checked on every row, including refusals and failures: the session must reach its
        // closing log line however the check ends.
        QVERIFY(log.has("INFO IMAP session completed for 127.0.0.1"));
        // These two checks apply to every row, not just the escape rows, so no path may carry ESC
        // or another control character into the error or the log.
        QVERIFY(!hasControlCharacters(q.Error));
        QVERIFY(!log.text().contains(QChar(0x1b)));
    }

    // [ALERT] and [OVERQUOTA] texts of any line read during a check are kept, without changing what the
    // check reads or concludes.
    void serverAlertTexts_data() {
        // Every row uses a plain connection. When error is empty the check must still end with the
        // standard figures, which serverAlertTexts checks as 512 of 1024.
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QList<QByteArray>>("untagged");
        QTest::addColumn<QByteArray>("tagged");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("error");
        QTest::newRow("greeting") << QByteArray("* OK [ALERT] Maintenance tonight") << QByteArray()
                                  << QList<QByteArray>{} << QByteArray() << "Maintenance tonight"
                                  << "";
        QTest::newRow("LOGIN answer") << QByteArray() << QByteArray("LOGIN") << QList<QByteArray>{}
                                      << QByteArray("NO [ALERT] Account locked, call the help desk")
                                      << "Account locked, call the help desk"
                                      << "ERROR during IMAP login on 127.0.0.1: ";
        QTest::newRow("quota answer")
            << QByteArray("* OK [ALERT] Maintenance tonight") << QByteArray("GETQUOTAROOT")
            << QList<QByteArray>{"* QUOTAROOT INBOX \"User quota\"", "* NO [OVERQUOTA] Mailbox is full",
                                 "* QUOTA \"User quota\" (STORAGE 512 1024)"}
            << QByteArray("OK Getquotaroot completed") << "Maintenance tonight\nMailbox is full"
            << "";
        // The tab in the alert turns into a space and ESC and BEL disappear, while the printable
        // characters after each ESC stay.
        QTest::newRow("escape sequences")
            << QByteArray("* OK [ALERT] \x1b[31mMaintenance\ttonight\x1b[0m\x07") << QByteArray()
            << QList<QByteArray>{} << QByteArray() << "[31mMaintenance tonight[0m"
            << "";
        // However many a server sends, and however long: the first ten, cut to 1000 characters each.
        QList<QByteArray> many;
        QStringList kept;
        // Each text starts with its index, so the expected list also shows which alerts were kept
        // and in what order. At 3000 characters each, every kept alert is longer than the cut.
        for (int i = 0; i < 300; ++i) {
            const QByteArray text = QByteArray::number(i) + ' ' + QByteArray(3000, 'x');
            many << "* OK [ALERT] " + text;
            if (i < ImapClient::kMaxServerAlerts)
                kept << QString::fromLatin1(text.left(ImapClient::kMaxAlertLength));
        }
        // The expected value is built from ImapClient's own limits, so this row follows them if
        // they change.
        QTest::newRow("300 long ones")
            << QByteArray() << QByteArray("LOGIN") << many
            << QByteArray("OK [CAPABILITY IMAP4rev1 QUOTA] Logged in") << kept.join('\n') << "";
    }
    // q.Alert joins the kept alert texts with '\n', in the order the lines were read, as the
    // "quota answer" row shows with the greeting's alert before the OVERQUOTA text.
    void serverAlertTexts() {
        QFETCH(QByteArray, greeting);
        QFETCH(QByteArray, command);
        QFETCH(QList<QByteArray>, untagged);
        QFETCH(QByteArray, tagged);
        QFETCH(QString, alert);
        QFETCH(QString, error);

        Answers answers = FakeImapServer::standardAnswers();
        if (!command.isEmpty())
            answers[command] = {untagged, tagged};
        FakeImapServer::Script script;
        if (!greeting.isEmpty())
            script.greeting = FakeImapReply::line(greeting);
        script.handler = FakeImapServer::answering(answers);
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);

        TQuota q;
        ConnectAndGetQuota(account(fake->port(), false), q);
        QCOMPARE(q.Alert, alert);
        QCOMPARE(q.Error.left(error.size()), error);
        QCOMPARE(q.EndWithError, !error.isEmpty());
        // Rows that do not replace GETQUOTAROOT still expect 512 of 1024, so the standard answers
        // must give those figures, and an alert must not disturb them.
        if (error.isEmpty()) {
            QCOMPARE(q.Used, 512);
            QCOMPARE(q.Max, 1024);
        }
    }

    // All the waits for one server share one budget besides each answer's own deadline: a server that
    // answers each command just in time cannot stretch a check without end.
    void serverWaitBudget() {
        // Every command, whatever it is, gets an untagged tick 100 ms later, so each ReadLine
        // succeeds well within the 3000 ms per-read limit.
        FakeImapServer::Script script;
        script.handler = [](const QByteArray&) {
            QThread::msleep(100);
            return FakeImapReply::line("* OK tick");
        };
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        ImapClientSettings settings = clientSettings(fake->port(), ImapTlsMode::None);
        // At 100 ms per answer, a 500 ms budget lets only about five reads through before the
        // budget, not any single read, ends the loop.
        settings.ServerWaitBudgetMs = 500;
        ImapClient client(settings);
        client.Connect();
        int lines = 0;
        try {
            // If no exception ever came, lines would reach 1000 and the check after the loop would
            // fail; that is how a missing budget shows.
            for (; lines < 1000; ++lines) {
                client.WriteLine("C" + QByteArray::number(lines) + " NOOP"); // a new answer, a new deadline
                client.ReadLine();
            }
        } catch (const ImapError& e) {
            QCOMPARE(e.className(), QString("ImapTimeoutError"));
            QCOMPARE(QString(e.what()),
                     QString("Read timed out: the server had 500 ms in all for this check"));
        }
        // At least one answer must have been read, so the budget did not end the session before
        // any wait.
        QVERIFY2(lines >= 1 && lines < 1000, qPrintable(QString::number(lines)));
    }

    // The silent server never sends a greeting, so the connect phase waits for it and times out.
    void silentServerEndsAtTheTimeLimit() {
        const auto fake = server(FakeImapServer::Mode::Plain, FakeImapServer::silentScript());
        QVERIFY(fake);
        QElapsedTimer timer;
        timer.start();
        TQuota q;
        ConnectAndGetQuota(account(fake->port(), false, 1), q);
        const qint64 elapsed = timer.elapsed();
        // Timeout_Seconds is 1, and the message gives it as 1000 ms.
        QCOMPARE(q.Error, QString("ERROR connecting to 127.0.0.1: Read timed out after 1000 ms"));
        // Ends by the 1 s read limit, not earlier and not much later.
        QVERIFY2(elapsed >= 950 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    }

    // LOGIN on the wire: user as it is, password as a quoted string; GETQUOTAROOT with a process-wide tag.
    void wireFormat() {
        // With the standard answers the check succeeds; the standard figures of 512 of 1024 give
        // the 50% checked here.
        FakeImapServer::Script script;
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        TQuota q;
        ConnectAndGetQuota(account(fake->port(), false), q);
        QVERIFY2(!q.EndWithError, qPrintable(q.Error));
        QCOMPARE(q.Percent, 50);
        const QList<QByteArray> lines = fake->receivedLines();
        // LOGIN is the first line the server receives, so the standard greeting must supply what
        // the client needs before logging in. CAPABILITY follows the login.
        QCOMPARE(lines.size(), 3); // LOGIN, CAPABILITY, GETQUOTAROOT; no LOGOUT
        // The password fake-Secret\7"x goes out quoted, with the backslash and the quote each
        // escaped by a backslash. The user "alice" is an atom and goes out bare.
        QCOMPARE(lines[0], QByteArray("C1 LOGIN alice \"fake-Secret\\\\7\\\"x\""));
        QCOMPARE(lines[1], QByteArray("C2 CAPABILITY"));
        QVERIFY(
            QRegularExpression("^C\\d+ GETQUOTAROOT INBOX$").match(QString::fromLatin1(lines[2])).hasMatch());

        // A user that is not an atom stays one argument; no password: the user only.
        fake->clearReceivedLines();
        // The same fake and the same TQuota are reused; clearReceivedLines lets each step check
        // only its own lines.
        TMailAccount odd = account(fake->port(), false);
        odd.User = "al ice";
        odd.Password.clear();
        ConnectAndGetQuota(odd, q);
        QCOMPARE(fake->receivedLines().value(0), QByteArray("C1 LOGIN \"al ice\""));

        // A line break in the password would start a command of its own: nothing is sent.
        fake->clearReceivedLines();
        // The CR LF would end the LOGIN line and send the rest as a command of its own;
        // noPasswordInTheLog later checks that "DELETE INBOX" was never logged either.
        odd.Password = "x\r\nC9 DELETE INBOX";
        ConnectAndGetQuota(odd, q);
        QVERIFY(q.Error.startsWith("ERROR during IMAP login on 127.0.0.1: "));
        // Not even the login line was sent: the check fails before anything goes on the wire, and
        // the error still starts with the login-phase prefix.
        QVERIFY(fake->receivedLines().isEmpty());
    }

    // With TLS required on another port than 993, the password never travels in clear.
    void noStartTlsNoPassword() {
        // A plain-mode server means STARTTLS cannot be offered, and the greeting carries no
        // capabilities, so the client must ask for them first.
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::line("* OK IMAP4rev1 ready, capabilities on request");
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        TQuota q;
        ConnectAndGetQuota(account(fake->port(), true), q);
        QCOMPARE(q.Error, QString("ERROR connecting to 127.0.0.1: Server does not offer STARTTLS"));
        // Waiting for the disconnection ensures the client has finished before its received lines
        // are compared, so a late LOGIN could not slip in after the comparison.
        QVERIFY(fake->waitForDisconnections(1));
        QCOMPARE(fake->receivedLines(), QList<QByteArray>{"C1 CAPABILITY"});
    }

    // Plaintext a server (or someone in between) slips in behind the STARTTLS answer is dropped.
    void dataBeforeTheHandshakeIsDropped() {
        // The greeting offers STARTTLS, and the plaintext sent right after the STARTTLS OK
        // includes a fake tagged OK with an INJECTED capability and a BYE.
        Answers answers = FakeImapServer::standardAnswers();
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::line("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready");
        script.afterStartTlsOk = "C2 OK [CAPABILITY IMAP4rev1 INJECTED] injected\r\n* BYE injected\r\n";
        script.handler = FakeImapServer::answering(answers);
        const auto fake = server(FakeImapServer::Mode::StartTls, script);
        QVERIFY(fake);

        ImapClient client(clientSettings(fake->port(), ImapTlsMode::Explicit));
        client.Connect();
        // The capabilities come from after the handshake and are uppercased; INJECTED is absent
        // and the injected BYE did not end the session.
        QCOMPARE(client.Capabilities(), QStringList({"IMAP4REV1", "AUTH=PLAIN", "QUOTA"}));
        client.Disconnect(false);

        TQuota q;
        // The full check must also pass on the same server; Max of 1024 shows the quota answer was
        // read after the injected data.
        ConnectAndGetQuota(account(fake->port(), true), q);
        QVERIFY2(!q.EndWithError, qPrintable(q.Error));
        QCOMPARE(q.Max, 1024);
    }

    // cert picks one of three certificate pairs by a keyword that certificates() maps to TestPki
    // paths; error is a fragment looked for in the handshake failure, case-insensitively.
    void certificates_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::newRow("trusted, matching") << ""
                                           << ""
                                           << "";
        QTest::newRow("host name mismatch") << "wrong"
                                            << ""
                                            << "host name did not match";
        QTest::newRow("unknown CA") << "untrusted"
                                    << ""
                                    << "issuer certificate";
    }
    void certificates() {
        QFETCH(QString, cert);
        QFETCH(QString, error);
        // An empty path lets server() fall back to the trusted localhost pair.
        const QString certPath = cert == "wrong"       ? pki->wrongNameCertPath()
                                 : cert == "untrusted" ? pki->untrustedServerCertPath()
                                                       : QString();
        const QString keyPath = cert == "wrong"       ? pki->wrongNameKeyPath()
                                : cert == "untrusted" ? pki->untrustedServerKeyPath()
                                                      : QString();
        FakeImapServer::Script script;
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());

        // STARTTLS on a free port, and implicit TLS on 993 when it can be had.
        for (const bool implicit : {false, true}) {
            const auto fake =
                server(implicit ? FakeImapServer::Mode::ImplicitTls : FakeImapServer::Mode::StartTls, script,
                       implicit ? 993 : 0, certPath, keyPath);
            // Only the implicit-TLS run on 993 may be skipped; a STARTTLS server on a free port
            // failing to start is a test failure.
            if (!fake) {
                QVERIFY2(implicit, "the STARTTLS fake must start");
                qWarning("implicit TLS case skipped: 127.0.0.1:993 cannot be bound");
                continue;
            }
            TQuota q;
            ConnectAndGetQuota(account(fake->port(), true), q);
            if (error.isEmpty()) {
                QVERIFY2(!q.EndWithError, qPrintable(q.Error));
                QCOMPARE(q.Percent, 50);
                continue;
            }
            QVERIFY2(q.Error.startsWith("ERROR connecting to 127.0.0.1: TLS handshake failed: ") &&
                         q.Error.contains(error, Qt::CaseInsensitive),
                     qPrintable(q.Error));
            // On a failed handshake no credentials may have been sent, and at most the plaintext
            // STARTTLS line reached the server.
            QVERIFY(!receivedCommand(*fake, "LOGIN"));
            QVERIFY(fake->receivedLines().size() <= 1); // at most STARTTLS
        }
    }

    // A stop after an answer is seen at the next step; one while the server keeps the check waiting ends
    // the wait at once, however long the time-out (a minute here).
    void cancellation_data() {
        // cancelAt is the command on whose arrival the stop happens; neverSent is the next command
        // the client would send, and it must not reach the server.
        QTest::addColumn<QByteArray>("cancelAt");
        QTest::addColumn<bool>("unanswered"); // the command gets no answer: the stop comes during the wait
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QByteArray>("neverSent");
        QTest::newRow("after connect") << QByteArray("CAPABILITY") << false
                                       << "WARN Operation cancelled after connect" << QByteArray("LOGIN");
        QTest::newRow("after login") << QByteArray("LOGIN") << false << "WARN Operation cancelled after login"
                                     << QByteArray("GETQUOTAROOT");
        QTest::newRow("during connect") << QByteArray("CAPABILITY") << true
                                        << "WARN Operation cancelled during connect" << QByteArray("LOGIN");
        QTest::newRow("during login")
            << QByteArray("LOGIN") << true << "WARN Operation cancelled during login"
            << QByteArray("GETQUOTAROOT");
        QTest::newRow("during the quota request")
            << QByteArray("GETQUOTAROOT") << true << "WARN Operation cancelled during the quota request"
            << QByteArray("LOGOUT");
    }
    void cancellation() {
        QFETCH(QByteArray, cancelAt);
        QFETCH(bool, unanswered);
        QFETCH(QString, logLine);
        QFETCH(QByteArray, neverSent);
        Answers answers = FakeImapServer::standardAnswers();
        // The capabilities with LOGIN's answer: the login is over with it.
        answers["LOGIN"] = {{"* CAPABILITY IMAP4rev1 QUOTA"}, "OK Logged in"};
        // An empty untagged list and empty tagged line leave the command unanswered, so the client
        // is blocked in its 60 s read when the stop arrives.
        if (unanswered)
            answers[cancelAt] = {{}, {}};
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::line("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready");
        // onCommand cancels before the answer goes out, so in the answered rows the stop is
        // already in place when the client reads the reply.
        script.handler = onCommand(cancelAt, cancelChecks, answers);
        const auto fake = server(FakeImapServer::Mode::StartTls, script);
        QVERIFY(fake);
        const LogTail log;
        QElapsedTimer timer;
        timer.start();
        TQuota q;
        ConnectAndGetQuota(account(fake->port(), true, 60), q);
        // Anything under 30 s shows the wait was cut short rather than run into the 60 s account
        // time-out.
        QVERIFY2(timer.elapsed() < 30000, "the stop did not end the wait");
        QCOMPARE(q.Error, QString("Cancelled by user"));
        QVERIFY2(log.has(logLine), qPrintable(log.text()));
        QVERIFY(!receivedCommand(*fake, neverSent));
        QVERIFY(log.has("INFO IMAP session completed for 127.0.0.1"));
    }

    // Once cancelled, the connection test's hooks close its connection at the next status change or transfer.
    void connectionTestHooks() {
        // The client is driven directly so that the hooks can be called by hand, outside any
        // check.
        FakeImapServer::Script script;
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        ImapClient client(clientSettings(fake->port(), ImapTlsMode::None));
        TIndyEventHelper hooks(&client);

        const LogTail log;
        // The hooks only act on a connected client that is cancelled, so nothing is logged and the
        // connection stays up until the token is cancelled.
        hooks.OnStatusHandler(ImapStatus::Connecting); // not connected yet: nothing
        client.Connect();
        hooks.OnStatusHandler(ImapStatus::Connected); // not cancelled: nothing
        QVERIFY(client.Connected());
        QVERIFY(log.text().isEmpty());
        GlobalCancellationToken.load()->Cancel();
        hooks.OnStatusHandler(ImapStatus::Connected);
        QVERIFY(!client.Connected());
        QVERIFY(log.has("WARN Cancellation detected in OnStatus, disconnecting..."));

        client.Connect();
        // The token is still cancelled from above, so the transfer hook closes the new connection
        // at once, but it adds no log line.
        hooks.OnWorkHandler(10);
        QVERIFY(!client.Connected());
        QVERIFY(log.text().count("Cancellation detected") == 1); // the transfer hook logs nothing
    }

    // The test expects IMAPLogin to return false and the log to name the cancellation, while no
    // LOGIN reaches the server.
    void connectionTestCancelledDuringConnect() {
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::line("* OK IMAP4rev1 ready");
        Answers answers = FakeImapServer::standardAnswers();
        // Offering STARTTLS in the CAPABILITY answer makes the account, which requires TLS, go on
        // to STARTTLS after the capabilities arrive; the stop is set as CAPABILITY arrives.
        answers["CAPABILITY"] = {{"* CAPABILITY IMAP4rev1 STARTTLS"}, "OK done"};
        script.handler = onCommand("CAPABILITY", cancelChecks, answers);
        const auto fake = server(FakeImapServer::Mode::StartTls, script);
        QVERIFY(fake);
        const LogTail log;
        QVERIFY(!IMAPLogin(account(fake->port(), true)));
        // Closed by the hook at the next status change (the start of the TLS handshake), or by the stop while
        // STARTTLS waits for its answer.
        QVERIFY2(log.text().contains("[WARN] ") && log.text().contains("] IMAPLogin cancelled: "),
                 qPrintable(log.text()));
        // Whichever path ends it, the login step is never reached.
        QVERIFY(!receivedCommand(*fake, "LOGIN"));
    }

    // A PREAUTH greeting means logged in already: no LOGIN, no token; before STARTTLS it is refused.
    void preauthGreeting_data() {
        // commands lists what the server receives by command name only. An empty list for the
        // refused case means the client sent nothing, not even STARTTLS.
        QTest::addColumn<bool>("startTls");
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QList<QByteArray>>("commands"); // what the server receives from the quota check
        QTest::newRow("password account") << false << false << "" << QList<QByteArray>{"GETQUOTAROOT"};
        QTest::newRow("OAuth2 account, no token needed")
            << false << true << "" << QList<QByteArray>{"GETQUOTAROOT"};
        QTest::newRow("TLS required, PREAUTH before STARTTLS")
            << true << false
            << "ERROR connecting to 127.0.0.1: Server sent PREAUTH before STARTTLS: the connection cannot be "
               "protected"
            << QList<QByteArray>{};
    }
    void preauthGreeting() {
        QFETCH(bool, startTls);
        QFETCH(bool, oauth);
        QFETCH(QString, error);
        QFETCH(QList<QByteArray>, commands);
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::line("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS QUOTA] ready");
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
        const auto fake =
            server(startTls ? FakeImapServer::Mode::StartTls : FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        TMailAccount a = account(fake->port(), startTls);
        // If the check tried to refresh the token it would fail, so a success here shows none was
        // requested.
        if (oauth) { // no client configured: a token refresh would fail
            a.AuthMethod = amOAuth2;
            a.OAuth2Provider = opGoogle;
            a.RefreshToken = "refresh-token";
        }
        const LogTail log;
        TQuota q;
        ConnectAndGetQuota(a, q);
        QCOMPARE(q.Error, error);
        // The success log line is checked only when the check succeeds; for the refused case only
        // the exact error is checked.
        if (error.isEmpty())
            QVERIFY(log.has("INFO >>> SUCCESS: Authenticated to 127.0.0.1 (state=2)"));
        QVERIFY(fake->waitForDisconnections(1));
        QList<QByteArray> received;
        for (const QByteArray& line : fake->receivedLines())
            received << FakeImapServer::commandOf(line);
        QCOMPARE(received, commands);

        // The connection test likewise: logged in without LOGIN, then LOGOUT.
        fake->clearReceivedLines();
        // IMAPLogin succeeds exactly when the quota check did, and it sends neither LOGIN nor
        // STARTTLS: it uses the same PREAUTH handling.
        QCOMPARE(IMAPLogin(a), error.isEmpty());
        QVERIFY(!receivedCommand(*fake, "LOGIN") && !receivedCommand(*fake, "STARTTLS"));
    }

    // A stop while LOGIN waits for its answer ends the wait (a minute's time-out here): no success.
    void connectionTestCancelledWhileLoginWaits_data() {
        // When true, the server drops the connection instead of answering LOGIN, so the stop races
        // with the closing connection rather than a silent wait.
        QTest::addColumn<bool>("close"); // else the server never answers
        QTest::newRow("LOGIN never answered") << false;
        QTest::newRow("connection closed instead") << true;
    }
    void connectionTestCancelledWhileLoginWaits() {
        QFETCH(bool, close);
        Answers answers = FakeImapServer::standardAnswers();
        // The third field makes the server close the connection on LOGIN when close is set; with
        // both answer parts empty, LOGIN is never answered either way.
        answers["LOGIN"] = {{}, {}, close};
        FakeImapServer::Script script;
        script.handler = onCommand("LOGIN", cancelChecks, answers);
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        const LogTail log;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!IMAPLogin(account(fake->port(), false, 60)));
        QVERIFY2(timer.elapsed() < 30000, "the stop did not end the wait");
        QVERIFY2(log.has("WARN Login cancelled by user"), qPrintable(log.text()));
    }

    // A successful connection test ends with LOGOUT, unlike the quota check in wireFormat, which
    // sends none.
    void connectionTestLogsOut() {
        FakeImapServer::Script script;
        script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
        const auto fake = server(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake);
        QVERIFY(IMAPLogin(account(fake->port(), false)));
        QVERIFY(receivedCommand(*fake, "LOGOUT"));

        // Cancelled before: no connection at all.
        GlobalCancellationToken.load()->Cancel();
        const LogTail log;
        QVERIFY(!IMAPLogin(account(fake->port(), false)));
        QVERIFY(log.has("WARN Operation cancelled before connect"));
        // Only the first IMAPLogin connected. A token cancelled beforehand stops the second before
        // it opens any connection, and cleanup resets the token afterwards.
        QCOMPARE(fake->connectionCount(), 1);
    }

    // Reads the whole log file written by every earlier test, including the failed logins and the
    // rejected CR LF password, and checks that none of them logged the password or the injected
    // command.
    void noPasswordInTheLog() {
        QFile log(GetLogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(!text.contains("fake-Secret"));
        QVERIFY(!text.contains("DELETE INBOX"));
    }
};

// A GUI-less test main: the tests use sockets and threads but no widgets.
QTEST_GUILESS_MAIN(TestImapFake)
#include "tst_imap_fake.moc"
