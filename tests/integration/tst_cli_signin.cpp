// qiv2-cli signin as a process against the test OAuth2 provider, with a browser that consents ($BROWSER
// and xdg-open on PATH) and Dovecot checking the saved grant over XOAUTH2.
#include "CliRun.h"
#include "FakeXdgOpen.h"
#include "LogTail.h"
#include "OAuth2Peers.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "oauth2/OAuth2Helper.h"
#include "platform/InstanceLock.h"
#include "storage/AccountsFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Handed to the provider setup through peers.config; cleanupTestCase then checks that this value
// never reaches the log.
const QString kClientSecret = QStringLiteral("client-Secret-88");
using Consent = TestOAuth2Provider::Consent;

// One request to the loopback callback server, as another local program would send it; the answer, or
// empty when nothing listens.
QByteArray forgedCallback(const QByteArray& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // Closes the socket on every return path, including the early empty returns below.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // A 5 s receive timeout ends the read loop below even if the server keeps the connection open
    // after answering.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OAuth2CallbackPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    // The Host header is fixed text and does not follow OAuth2CallbackPort.
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:19842\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that closes early from raising SIGPIPE in the test process. A
    // short send counts as failure rather than being retried.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return {};
    QByteArray answer;
    char buffer[4096];
    // Reads until the peer closes (0) or recv fails or times out (-1); whatever arrived before
    // that is returned, so a partial answer is possible.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    return answer;
}

// Reads the program's stderr into err until it holds what is awaited.
bool waitForStderr(QProcess& cli, QByteArray& err, const QByteArray& awaited) {
    // Polls for up to 20 s, waiting at most 50 ms per pass for new output. err keeps everything
    // read, so callers can append the rest after the process ends. It returns false on timeout.
    return QTest::qWaitFor(
        [&] {
            cli.waitForReadyRead(50);
            err += cli.readAllStandardError();
            return err.contains(awaited);
        },
        20000);
}

} // namespace

// Each test runs the real qiv2-cli through runCli or a QProcess with env, then checks stdout,
// stderr, the accounts file, and what the test OAuth2 provider recorded. Because provider counters
// accumulate across tests, most tests take a size before running and look only at what was added
// after it.
class TestCliSignIn : public QObject {
    Q_OBJECT
    TestHome home;
    // Set to owner-only access and exported as XDG_RUNTIME_DIR in initTestCase, so the instance
    // lock taken in refusedBeforeTheBrowser and the one qiv2-cli checks resolve to the same place.
    QTemporaryDir runtime; // the desktop program's lock lives here, away from other tests
    OAuth2Peers peers;
    QProcessEnvironment env;

    // Dereferences peers.provider, so it is meant for use after peers.start in initTestCase.
    TestOAuth2Provider& provider() { return *peers.provider; }
    static QString accountsFile() { return GetAccountsFilePath(); }
    // Clears the global MailAccounts before loading, so the result is what is on disk now and not
    // left over from an earlier writeAccounts.
    static QList<TMailAccount> saved() {
        MailAccounts.Clear();
        LoadAccountsFromFile(accountsFile());
        return MailAccounts.Items();
    }
    // Shares the global MailAccounts with saved(). It also resets TheSettings to defaults before
    // saving, so settings from an earlier test do not go into the file.
    static void writeAccounts(const QList<TMailAccount>& accounts) {
        MailAccounts.Clear();
        TheSettings = TConfigData();
        for (const TMailAccount& a : accounts)
            MailAccounts.Add(a);
        SaveAccountsToFile(accountsFile());
    }
    // One password account that a failed sign-in must leave as it was; the file's bytes, to compare.
    static QByteArray writeKeptAccount() {
        TMailAccount a;
        a.Host = "kept.example";
        a.User = "kept";
        a.Password = "kept-Secret1";
        writeAccounts({a});
        // Read back after saving, so failure tests can compare the file byte for byte.
        return readAll(accountsFile());
    }
    // The saved file checked by qiv2-cli check over XOAUTH2.
    void verifyQuotaCheck() {
        // Skips rather than fails when Dovecot could not listen on 993, and reports why.
        if (!peers.dovecot->listensOn993())
            QSKIP(qPrintable("port 993: " + peers.dovecot->port993Error()));
        const CliRun r = runCli({"check", "--format", "json", "--host", "127.0.0.1"}, env);
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QJsonArray results = QJsonDocument::fromJson(r.out.toUtf8()).array();
        // 1048576 KB is the 1G storage quota given to alice in initTestCase (1024 * 1024). Reading
        // it back proves the saved refresh token actually authenticated over XOAUTH2.
        QCOMPARE(results.last().toObject()["limit_kb"].toInt(), 1048576);
    }

    // qiv2-cli signin yahoo for account 1, up to its question for the code, which Yahoo has shown by then.
    bool startYahooSignIn(QProcess& cli, QByteArray& err) {
        // The last code issued before this run, so the wait below can tell when the provider has
        // issued a new one for this sign-in.
        const QString before = provider().lastCode();
        cli.setProcessEnvironment(env);
        // --index 1 targets the second entry of the file: yahooGrantsAnAccount expects accounts[1]
        // to receive the grant.
        cli.start(QIV2_CLI, {"signin", "yahoo", "--user", "alice", "--index", "1"});
        return QTest::qWaitFor(
            [&] {
                cli.waitForReadyRead(50);
                err += cli.readAllStandardError();
                // The prompt must be the very end of stderr, with no newline after it, which means
                // qiv2-cli is now blocked reading stdin. A new lastCode means the fake browser has
                // already obtained the code to paste.
                return err.endsWith("Paste the authorization code shown by Yahoo: ") &&
                       provider().lastCode() != before;
            },
            20000);
    }

private slots:
    void initTestCase() {
        // Permissions are set before the variable is exported.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        DovecotServer::Options options;
        options.listenOn993 = true;
        // One Dovecot user: name, password, quota rule and quota in KB.
        QVERIFY2(peers.start({{"alice", "alice-Password1", "*:storage=1G", 1024 * 1024}}, options),
                 qPrintable(peers.error));
        home.writeConfig(peers.config(kClientSecret));
        env = QProcessEnvironment::systemEnvironment();
        // Prepending the fake browser directory makes any xdg-open lookup find the fake one first.
        env.insert("PATH", QIV2_FAKE_BROWSER_DIR ":" + env.value("PATH"));
        env.insert("BROWSER", QIV2_FAKE_BROWSER_DIR "/xdg-open");
        // Lets the fake browser accept the test PKI's HTTPS certificates.
        env.insert("FAKE_BROWSER_CA", peers.pki->caCertPath());
        // Removed so a developer's graphical session does not change how the child tries to open a
        // browser. noBrowserOpens sets DISPLAY back deliberately.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
    }
    void init() {
        // failures() changes consent per row; this puts it back before every test.
        provider().setConsent(Consent::Allow);
        // Each test starts with no accounts file; several assert it still does not exist at the
        // end.
        QFile::remove(accountsFile());
    }
    void cleanupTestCase() {
        // Runs once after all tests, so the log covers every sign-in made above.
        QFile log(GetLogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY(text.contains("Starting OAuth2 sign-in for Yahoo"));
        // Every token the provider issued, the client secret, and any query containing client_id=
        // must be absent, i.e. no secret and no full authorization address is logged.
        const QStringList secrets = provider().issued() << kClientSecret << "client_id=";
        for (const QString& secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(secret));
    }

    void googleAddsAnAccount() {
        // No --index, so the command adds a new account to the empty file that init() left.
        const CliRun r = runCli({"signin", "google", "--user", "alice"}, env);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("Signed in alice via Google\n"));
        // The address printed on stderr starts with the provider's authorize endpoint and Google's
        // client id.
        QVERIFY(r.err.contains("Open this address in a browser and sign in with Google:\n" +
                               provider().url("/authorize") + "?client_id=client-Google&"));
        const QList<TMailAccount> accounts = saved();
        QCOMPARE(accounts.size(), 1);
        const TMailAccount& a = accounts[0];
        QCOMPARE((QStringList{a.Host, QString::number(a.Port), a.User, QString::number(a.Timeout_Seconds)}),
                 (QStringList{"127.0.0.1", "993", "alice", "5"}));
        QVERIFY(a.SSL_Required);
        // AuthMethod 1 is the OAuth2 method in every sign-in test. OAuth2Provider is 1 for Google
        // here, 2 for Yahoo and 3 for Microsoft below.
        QCOMPARE((QList<int>{a.AuthMethod, a.OAuth2Provider}), (QList<int>{1, 1}));
        // The token value is unknown in advance, so it is checked only for membership in what the
        // provider issued.
        QVERIFY(provider().issued().contains(a.RefreshToken));
        // The accounts file holds a refresh token and must be owner read/write only.
        QCOMPARE(posixMode(accountsFile()), 0600);
        verifyQuotaCheck();
    }

    // Yahoo's code read from the page and pasted when asked; --index gives the grant to an account.
    void yahooGrantsAnAccount() {
        TMailAccount other;
        other.Host = "other.example";
        other.User = "bob";
        other.Password = "bob-Secret1";
        // old starts as a copy of other, so it also carries other's password.
        TMailAccount old = other;
        old.Host = "old.example";
        old.User = "al";
        old.Webmail = "https://old.example";
        old.KBUsed = 10;
        old.KBMax = 100;
        writeAccounts({other, old});
        QProcess cli;
        QByteArray err;
        QVERIFY(startYahooSignIn(cli, err));
        // Surrounding spaces are sent on purpose; the exit code of 0 then shows the pasted code is
        // trimmed before the exchange.
        cli.write(" " + provider().lastCode().toUtf8() + " \n");
        QVERIFY(cli.waitForFinished(30000));
        err += cli.readAllStandardError();
        QVERIFY2(cli.exitCode() == 0, err.constData());
        QCOMPARE(cli.readAllStandardOutput(), QByteArray("Signed in alice via Yahoo\n"));
        // Yahoo's flow uses the out-of-band redirect, which is why the code is pasted rather than
        // caught on the loopback port.
        QVERIFY(provider().authorizationRequests().last().value("redirect_uri") == "oob");

        const QList<TMailAccount> accounts = saved();
        QCOMPARE(accounts.size(), 2);
        // The account that was not chosen must come back unchanged.
        QCOMPARE(accounts[0], other);
        TMailAccount expected = old;
        expected.Host = "127.0.0.1";
        expected.Port = 993;
        expected.SSL_Required = true;
        expected.User = "alice";
        expected.AuthMethod = 1;
        expected.OAuth2Provider = 2;
        expected.RefreshToken = accounts[1].RefreshToken;
        QCOMPARE(accounts[1], expected);
        QVERIFY(provider().issued().contains(expected.RefreshToken));
        verifyQuotaCheck();
    }

    // The browser may take minutes: what another program saves meanwhile stays, and the grant goes to the
    // account chosen, wherever it is now; if it has gone, nothing is saved.
    void changesMadeMeanwhileAreKept_data() {
        QTest::addColumn<int>("change");
        // Row 0 edits the first entry and appends one, so the chosen account stays at 1. Row 1
        // prepends one, moving it to 2. Row 2 removes it.
        QTest::addColumn<int>("granted"); // where the chosen account is afterwards; -1: nothing saved
        QTest::newRow("another account changed, one added") << 0 << 1;
        QTest::newRow("one inserted before the chosen one") << 1 << 2;
        QTest::newRow("the chosen one removed") << 2 << -1;
    }
    void changesMadeMeanwhileAreKept() {
        QFETCH(int, change);
        QFETCH(int, granted);
        TMailAccount first;
        first.Host = "first.example";
        first.User = "bob";
        first.Password = "bob-Secret1";
        TMailAccount chosen = first;
        chosen.Host = "chosen.example";
        chosen.User = "al";
        writeAccounts({first, chosen});
        QProcess cli;
        QByteArray err;
        QVERIFY(startYahooSignIn(cli, err));
        // Another qiv2-cli saves meanwhile.
        TMailAccount added = first;
        added.Host = "added.example";
        // Written while qiv2-cli is blocked at the code prompt, i.e. after it first read the file
        // and before it saves.
        QList<TMailAccount> meanwhile = saved();
        if (change == 0) {
            meanwhile[0].KBUsed = 77;
            meanwhile << added;
        } else if (change == 1) {
            meanwhile.prepend(added);
        } else {
            meanwhile.removeAt(1);
        }
        writeAccounts(meanwhile);
        // Kept so the removal row can prove the file was not touched at all.
        const QByteArray file = readAll(accountsFile());

        cli.write(provider().lastCode().toUtf8() + "\n");
        QVERIFY(cli.waitForFinished(30000));
        err += cli.readAllStandardError();
        const QList<TMailAccount> accounts = saved();
        if (granted < 0) {
            // The account is reported by its original index, user and host, not by where it would
            // be now.
            QCOMPARE(cli.exitCode(), 1);
            QVERIFY2(err.endsWith("qiv2-cli: account 1 (al on chosen.example) is no longer in the accounts "
                                  "file; nothing saved\n"),
                     err.constData());
            QCOMPARE(readAll(accountsFile()), file);
            return;
        }
        QVERIFY2(cli.exitCode() == 0, err.constData());
        // Same length as what the other program wrote, so nothing was appended or dropped. In row
        // 0, KBUsed of 77 on the first entry surviving shows the file is re-read before saving.
        QCOMPARE(accounts.size(), meanwhile.size());
        for (qsizetype i = 0; i < accounts.size(); ++i) {
            if (i != granted)
                QCOMPARE(accounts[i], meanwhile[i]);
        }
        QCOMPARE(accounts[granted].User, QString("alice"));
        QCOMPARE(accounts[granted].OAuth2Provider, 2);
        QVERIFY(provider().issued().contains(accounts[granted].RefreshToken));
    }

    // Microsoft through the browser: its tenant's endpoints, PKCE S256, no client secret, the loopback
    // redirect.
    void microsoftAddsAnAccount() {
        // The count before this run, so value(tokenRequests) below is this run's first token
        // request. It is empty if none was made, which would fail the check.
        const qsizetype tokenRequests = provider().tokenRequests().size();
        const CliRun r = runCli({"signin", "microsoft", "--user", "alice"}, env);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("Signed in alice via Microsoft\n"));
        QVERIFY(
            r.err.contains("Waiting for the browser to come back to http://127.0.0.1:19842 on this machine"));
        const auto request = provider().authorizationRequests().last();
        QCOMPARE(request.value("client_id"), QString("client-Microsoft"));
        // The loopback port here is the same one forgedCallback connects to.
        QCOMPARE(request.value("redirect_uri"), QString("http://127.0.0.1:19842"));
        QCOMPARE(request.value("scope"),
                 QString("https://outlook.office.com/IMAP.AccessAsUser.All offline_access"));
        QCOMPARE(request.value("code_challenge_method"), QString("S256"));
        QCOMPARE(provider().tenants().last(), QString(OAuth2Peers::kMicrosoftTenant));
        const QByteArray exchange = provider().tokenRequests().value(tokenRequests);
        // A PKCE verifier must be sent and a client secret must not.
        QVERIFY2(exchange.contains("&code_verifier=") && !exchange.contains("client_secret"),
                 exchange.constData());
        const QList<TMailAccount> accounts = saved();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE((QList<int>{accounts[0].AuthMethod, accounts[0].OAuth2Provider}), (QList<int>{1, 3}));
        QCOMPARE(accounts[0].Host, QString("127.0.0.1"));
        QVERIFY(provider().issued().contains(accounts[0].RefreshToken));
        verifyQuotaCheck();
    }

    // The device code on a terminal without a browser: the polls follow the provider's answers (its interval
    // 0, then 5 s more after slow_down), and the grant is saved and checked.
    void microsoftWithADeviceCode() {
        // Each entry is the provider's answer to one poll, starting from an interval of 0. The CLI
        // is run with --device.
        provider().setDeviceScript({"authorization_pending", "slow_down", "authorization_pending", "grant"},
                                   0);
        const qsizetype events = provider().deviceEvents().size();
        const CliRun r = runCli({"signin", "microsoft", "--device", "--user", "alice"}, env);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("Signed in alice via Microsoft\n"));
        // Stderr must be exactly this one line; no browser message appears in device mode.
        QCOMPARE(r.err, "To sign in, open " + provider().url("/device") + " and enter the code WDJB-MJHT\n");
        const QList<TestOAuth2Provider::DeviceEvent> seen = provider().deviceEvents().mid(events);
        QStringList what;
        for (const auto& e : seen)
            what << e.what;
        // One devicecode request first, then one poll per scripted answer.
        QCOMPARE(what, (QStringList{"devicecode", "authorization_pending", "slow_down",
                                    "authorization_pending", "grant"}));
        // seen[2] is slow_down and seen[3] the next poll: the interval of 0 plus the 5 s that
        // slow_down adds.
        QVERIFY2(seen[3].atMs - seen[2].atMs >= 5000,
                 qPrintable(QString::number(seen[3].atMs - seen[2].atMs)));
        const QList<TMailAccount> accounts = saved();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(accounts[0].OAuth2Provider, 3);
        QVERIFY(provider().issued().contains(accounts[0].RefreshToken));
        verifyQuotaCheck();
    }

    // A declined or expired code, and --device where it does not belong: a clear line, nothing changed.
    void deviceCodeFailures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QStringList device{"microsoft", "--device", "--user", "alice"};
        QTest::newRow("declined")
            << device << QStringList{"authorization_pending", "access_denied"} << 1
            << "qiv2-cli: Authorization failed: the sign-in was declined (access_denied)";
        QTest::newRow("expired") << device << QStringList{"expired_token"} << 1
                                 << "qiv2-cli: Authorization failed: the code expired before the sign-in was "
                                    "completed (expired_token)";
        // A usage error (exit 2) must be reported before any device code is requested.
        for (const char* other : {"google", "yahoo"})
            QTest::newRow(other)
                << QStringList{other, "--device", "--user", "alice"} << QStringList{} << 2
                << "qiv2-cli signin: --device works only with microsoft (try 'qiv2-cli signin "
                   "--help')";
    }
    void deviceCodeFailures() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, script);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        provider().setDeviceScript(script, 0);
        const QByteArray file = writeKeptAccount();
        const qsizetype events = provider().deviceEvents().size();
        const CliRun r = runCli(QStringList{"signin"} + args, env);
        QVERIFY2(r.exitCode == exitCode, qPrintable(QString::number(r.exitCode) + ": " + r.err));
        QVERIFY2(r.err.endsWith(message + "\n"), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(readAll(accountsFile()), file);
        // Usage errors reach the provider zero times. Otherwise there is one devicecode request
        // plus one poll per script entry; "declined" gives 1 + 2 = 3.
        QCOMPARE(provider().deviceEvents().size() - events, exitCode == 2 ? 0 : script.size() + 1);
    }

    // Ctrl+C while the code waits to be entered: the polls stop, the program says so, nothing is saved.
    void deviceCodeStoppedByCtrlC() {
        // An interval of 1 with only pending answers keeps the program polling until it is
        // interrupted.
        provider().setDeviceScript({"authorization_pending"}, 1);
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.start(QIV2_CLI, {"signin", "microsoft", "--device", "--user", "alice"});
        QByteArray err;
        QVERIFY(waitForStderr(cli, err, " and enter the code WDJB-MJHT\n"));
        const qsizetype events = provider().deviceEvents().size();
        // Waits for at least one poll after the code is shown, so SIGINT lands during polling.
        QVERIFY(QTest::qWaitFor([&] { return provider().deviceEvents().size() > events; }, 20000)); // polling
        ::kill(pid_t(cli.processId()), SIGINT);
        QVERIFY(cli.waitForFinished(20000));
        err += cli.readAllStandardError();
        // A normal exit with code 1 shows the signal is handled by the program rather than killing
        // it.
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit, err.constData());
        QCOMPARE(cli.exitCode(), 1);
        QVERIFY2(err.endsWith("qiv2-cli: sign-in stopped; nothing changed\n"), err.constData());
        QVERIFY(!QFile::exists(accountsFile()));
    }

    // Another local program reads the state off the browser's command line and sends the loopback server a
    // code of its own (its own account at the provider, got with another PKCE verifier or none): the provider
    // refuses it for this sign-in's verifier, and the sign-in fails without saving anyone's grant.
    void injectedCodeIsRefused_data() {
        QTest::addColumn<bool>("withChallenge");
        QTest::newRow("code for another verifier") << true;
        QTest::newRow("code got without PKCE") << false;
    }
    void injectedCodeIsRefused() {
        QFETCH(bool, withChallenge);
        // The person's browser waits for a click that never comes (and ends with qiv2-cli).
        QTemporaryDir dir;
        QProcessEnvironment slowPerson = env;
        // This file is never created, so the fake browser holds the person's sign-in open until
        // qiv2-cli ends.
        slowPerson.insert("FAKE_BROWSER_GO", dir.filePath("never"));
        QProcess cli;
        cli.setProcessEnvironment(slowPerson);
        cli.start(QIV2_CLI, {"signin", "google", "--user", "alice"});
        QByteArray err;
        QVERIFY(waitForStderr(cli, err, "Waiting for the browser"));
        // The state is read from the authorization address qiv2-cli prints on stderr: 32 uppercase
        // hex digits.
        const QRegularExpressionMatch state = QRegularExpression("&state=([0-9A-F]{32})").match(err);
        QVERIFY(state.hasMatch());

        // The attacker's own authorization, with the victim's state, followed back to the loopback server.
        provider().setSigningInUser("mallory");
        QUrlQuery forged;
        forged.addQueryItem("client_id", "client-Google");
        forged.addQueryItem("redirect_uri", "http://127.0.0.1:19842");
        forged.addQueryItem("response_type", "code");
        forged.addQueryItem("state", state.captured(1));
        if (withChallenge) {
            // A challenge from a fresh verifier unrelated to the one qiv2-cli holds; without one,
            // the code is bound to no verifier.
            forged.addQueryItem("code_challenge", PKCECodeChallengeS256(NewPKCECodeVerifier()));
            forged.addQueryItem("code_challenge_method", "S256");
        }
        QProcess attacker;
        attacker.setProcessEnvironment(env);
        // The fake browser follows the provider's redirect to the loopback server, delivering the
        // forged code with the genuine state.
        attacker.start(QIV2_FAKE_BROWSER_DIR "/xdg-open",
                       {provider().url("/authorize") + "?" + forged.toString(QUrl::FullyEncoded)});
        QVERIFY(cli.waitForFinished(30000));
        QVERIFY(attacker.waitForFinished(30000));
        // Restores the normal signing-in user for later tests.
        provider().setSigningInUser("alice");
        err += cli.readAllStandardError();
        QCOMPARE(cli.exitCode(), 1);
        // The provider refuses the code for this sign-in's verifier, so nothing is saved.
        QVERIFY2(err.contains("\nqiv2-cli: Token exchange failed: invalid_grant: Bad authorization code.\n"),
                 err.constData());
        QVERIFY(cli.readAllStandardOutput().isEmpty());
        QVERIFY(!QFile::exists(accountsFile()));
    }

    // Failures change nothing.
    void failures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("consent");
        // Written to the CLI's stdin; empty means the code prompt meets end of input.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // the end of stderr
        QTest::newRow("consent refused")
            << QStringList{"google", "--user", "alice"} << int(Consent::Refuse) << QByteArray() << 1
            << "qiv2-cli: Authorization failed: access_denied";
        QTest::newRow("wrong code")
            << QStringList{"yahoo", "--user", "alice"} << int(Consent::Allow) << QByteArray("code-wrong\n")
            << 1 << "qiv2-cli: Token exchange failed: invalid_grant: Bad authorization code.";
        QTest::newRow("no code")
            << QStringList{"yahoo", "--user", "alice"} << int(Consent::Allow) << QByteArray() << 1
            << "qiv2-cli: Authorization failed: Authorization cancelled or no code entered";
        QTest::newRow("unknown provider")
            << QStringList{"outlook", "--user", "alice"} << int(Consent::Allow) << QByteArray() << 2
            << "qiv2-cli signin: unknown provider outlook (google, yahoo or microsoft) (try "
               "'qiv2-cli signin --help')";
        QTest::newRow("no user") << QStringList{"google"} << int(Consent::Allow) << QByteArray() << 2
                                 << "qiv2-cli signin: --user is required (try 'qiv2-cli signin --help')";
        // Index 2 with only the kept account in the file, so the command line is refused before
        // any browser starts.
        QTest::newRow("no such account")
            << QStringList{"google", "--user", "alice", "--index", "2"} << int(Consent::Allow) << QByteArray()
            << 2 << "qiv2-cli signin: no account 2 (the file holds 1) (try 'qiv2-cli signin --help')";
    }
    void failures() {
        QFETCH(QStringList, args);
        QFETCH(int, consent);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        provider().setConsent(Consent(consent));
        // The kept account lets every row prove the file is left exactly as it was.
        const QByteArray file = writeKeptAccount();
        const qsizetype requests = provider().authorizationRequests().size();
        const CliRun r = runCli(QStringList{"signin"} + args, env, input);
        // The browser was sent to the provider, unless the command line was refused first; wait for it, so it
        // reaches no later test.
        if (exitCode == 1)
            QVERIFY(
                QTest::qWaitFor([&] { return provider().authorizationRequests().size() > requests; }, 20000));
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.err.endsWith(message + "\n"), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(readAll(accountsFile()), file);
    }

    // Another local program loops forged callbacks at the port from the moment it listens, before the person
    // has even consented: a code of its own, and an error text to be shown, without the sign-in's state.
    // Neither is taken or shown; the person's own grant is saved once they consent.
    void forgedCallbacksAreIgnored() {
        QTemporaryDir dir;
        const QString go = dir.filePath("go");
        QProcessEnvironment slowPerson = env;
        slowPerson.insert("FAKE_BROWSER_GO", go);
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        // Hammers the callback port from before qiv2-cli starts. Empty or non-200 answers mean the
        // server is not listening yet, so it retries after 5 ms. Each 200 counts as one forged
        // callback answered.
        std::thread forger([&] {
            // The three targets are a code without state, an error text without state, and a code
            // with an empty state plus an error.
            const QList<QByteArray> forged{"/?code=code-forged",
                                           "/?error=Your+account+is+suspended%2C+call+%2B1-555-0100",
                                           "/?code=code-forged&state=&error=access_denied"};
            for (int i = 0; !done; ++i) {
                if (forgedCallback(forged.at(i % forged.size())).startsWith("HTTP/1.1 200"))
                    ++answered;
                else
                    QThread::msleep(5);
            }
        });
        // Stops and joins the thread on every exit, including a failing QVERIFY; destroying a
        // still-joinable std::thread would call std::terminate.
        const auto stopForger = qScopeGuard([&] {
            done = true;
            forger.join();
        });
        // Takes the log from this point, so the counts below cover only this sign-in.
        const LogTail log;
        QProcess cli;
        cli.setProcessEnvironment(slowPerson);
        cli.start(QIV2_CLI, {"signin", "google", "--user", "alice"});
        // At least six forged callbacks answered while the person has not yet consented, or the
        // CLI ended early, which the checks below then fail.
        QVERIFY(QTest::qWaitFor([&] { return answered >= 6 || cli.state() == QProcess::NotRunning; }, 20000));
        // Creating the file releases the fake browser to complete the genuine consent.
        writeBytes(go, "");
        QVERIFY(cli.waitForFinished(30000));
        const QByteArray err = cli.readAllStandardError();
        QVERIFY2(cli.exitCode() == 0, err.constData());
        QCOMPARE(cli.readAllStandardOutput(), QByteArray("Signed in alice via Google\n"));
        QVERIFY(!err.contains("suspended"));
        const QList<TMailAccount> accounts = saved();
        QCOMPARE(accounts.size(), 1);
        QVERIFY(provider().issued().contains(accounts[0].RefreshToken));
        // Repeated forged callbacks produce exactly one log line, not one per request.
        QCOMPARE(log.text().count("] OAuth2 callback ignored: a code or error without this sign-in's state"),
                 1);
        // The error text carried by a forged callback must reach neither stderr nor the log.
        QVERIFY(!log.text().contains("suspended"));
    }

    // Where no browser opens, the person is told so at once, and can still open the address themselves.
    void noBrowserOpens() {
        // An xdg-open that fails with status 3 is put first on PATH. DISPLAY is set and BROWSER
        // removed, so xdg-open is what the program tries.
        const FakeXdgOpen xdgOpen("exit 3");
        QProcessEnvironment desktop = env;
        desktop.insert("PATH", xdgOpen.dir() + ':' + env.value("PATH"));
        desktop.insert("DISPLAY", ":99");
        desktop.remove("BROWSER");
        // No stdin input is given, so after the failed launch the code prompt meets end of input
        // and the sign-in fails with exit 1.
        const CliRun r = runCli({"signin", "yahoo", "--user", "alice"}, desktop);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(
            r.err.contains("\nNo browser could be opened: no application opens it (exit status 3). Open the "
                           "address above yourself.\n"),
            qPrintable(r.err));
        QVERIFY(
            r.err.endsWith("qiv2-cli: Authorization failed: Authorization cancelled or no code entered\n"));
        // Only one attempt is made, with the full authorize address.
        QCOMPARE(xdgOpen.calls().size(), 1);
        QVERIFY(
            xdgOpen.calls().first().startsWith(provider().url("/authorize") + "?client_id=client-Yahoo&"));
    }

    // While the desktop program runs it would overwrite the file at its next save; without credentials
    // there is nothing to sign in with. Neither starts a sign-in.
    void refusedBeforeTheBrowser() {
        const qsizetype requests = provider().authorizationRequests().size();
        {
            // Holding the instance lock stands in for a running desktop program. It is released at
            // the end of this block.
            TFlockInstanceLock lock;
            QVERIFY(lock.TryLock(QString::fromLatin1(kInstanceLockName)));
            const CliRun r = runCli({"signin", "google", "--user", "alice"}, env);
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(r.err,
                     QString("qiv2-cli: qiv2 is running; quit it first (it would overwrite this change at "
                             "its next save)\n"));
        }
        // A config with only the extra CA file and no OAuth2 credentials.
        home.writeConfig("[TLS]\nExtraCAFile=" + peers.rootsPath() + "\n");
        const CliRun r = runCli({"signin", "yahoo", "--user", "alice"}, env);
        // The full config is restored right after the run and before the checks, so a failing
        // check does not leave it missing.
        home.writeConfig(peers.config(kClientSecret));
        QCOMPARE(r.exitCode, 3);
        QCOMPARE(r.err, QString("qiv2-cli: OAuth2 credentials for Yahoo are not yet configured.\n"));
        // Neither refusal sent anyone to the provider, and no accounts file was created.
        QCOMPARE(provider().authorizationRequests().size(), requests);
        QVERIFY(!QFile::exists(accountsFile()));
    }
};

// Runs the tests with a core application only; no GUI is needed.
QTEST_GUILESS_MAIN(TestCliSignIn)
#include "tst_cli_signin.moc"
