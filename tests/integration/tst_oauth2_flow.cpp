// The token endpoint client against a test provider over HTTPS, the XOAUTH2 exchange against a scripted
// server, and OAuth2 accounts checked end to end against Dovecot, which asks the provider about tokens.
#include "CliRun.h"
#include "FakeImapServer.h"
#include "LogTail.h"
#include "OAuth2Peers.h"
#include "TestHome.h"
#include "TestHttpsServer.h"
#include "imap/XOAuth2.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"
#include "storage/AccountsFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <csignal>
#include <httplib.h>
#include <memory>
#include <thread>

namespace {

const QString kClientSecret = QStringLiteral("client-Secret-42");
const QStringList kSecrets{kClientSecret, "rt-alice-1",  "at-alice-1", "rt-revoked", "at-revoked",
                           "rt-mismatch", "at-mismatch", "at-fresh",   "rt-fresh"};

} // namespace

class TestOAuth2Flow : public QObject {
    Q_OBJECT
    TestHome home;
    OAuth2Peers peers;
    TestPki* pki = nullptr;
    TestOAuth2Provider* provider = nullptr;
    DovecotServer* dovecot = nullptr;

    TOAuth2Fields refreshFields(const QString& token = "rt-alice-1") const {
        return RefreshTokenFields(1, "client-Google", kClientSecret, token);
    }

private slots:
    void initTestCase() {
        QVERIFY2(peers.start({{"alice", "alice-Password1", "*:storage=1G", 1024 * 1024}}),
                 qPrintable(peers.error));
        provider = peers.provider.get();
        dovecot = peers.dovecot.get();
        pki = peers.pki.get();
        provider->addGrant("rt-alice-1", "at-alice-1", "alice");
        provider->addGrant("rt-revoked", "at-revoked", "alice");
        provider->revoke("rt-revoked");
        provider->addGrant("rt-mismatch", "at-mismatch", "somebody-else");
        home.writeConfig(peers.config(kClientSecret));
    }

    void cleanup() { provider->setResponder({}); }

    // Answers of the token endpoint and what the client makes of them.
    void tokenAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("refreshToken");
        QTest::addColumn<QStringList>("logLines");
        QTest::newRow("with a new refresh token")
            << 200
            << QByteArray(R"({"access_token":"at-fresh","refresh_token":"rt-fresh","expires_in":3599})")
            << true << ""
            << "rt-fresh" << QStringList{"INFO OAuth2 token obtained successfully (expires in 3599s)"};
        QTest::newRow("without refresh token: the old one stays")
            << 200 << QByteArray(R"({"access_token":"at-fresh","expires_in":3599})") << true << ""
            << "rt-alice-1" << QStringList{};
        QTest::newRow("error null beside a token")
            << 200 << QByteArray(R"({"error":null,"access_token":"at-fresh"})") << true << ""
            << "rt-alice-1"
            << QStringList{"INFO OAuth2 token obtained successfully (expires in "
                           "0s)"};
        QTest::newRow("invalid_grant with description")
            << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"Bad Request"})") << false
            << "invalid_grant: Bad Request"
            << ""
            << QStringList{"ERROR OAuth2 token request HTTP error: HTTP/1.1 400 Bad Request",
                           "ERROR OAuth2 error: invalid_grant: Bad Request"};
        QTest::newRow("invalid_client without description")
            << 401 << QByteArray(R"({"error":"invalid_client"})") << false << "invalid_client: "
            << "" << QStringList{};
        QTest::newRow("error status, empty body")
            << 400 << QByteArray() << false << "Empty response from token endpoint"
            << "" << QStringList{};
        QTest::newRow("not JSON") << 200 << QByteArray("<html>oops</html>") << false
                                  << "Invalid JSON response"
                                  << "" << QStringList{};
        QTest::newRow("JSON array") << 200 << QByteArray("[1,2]") << false << "Unexpected JSON format"
                                    << "" << QStringList{};
        QTest::newRow("JSON string") << 200 << QByteArray("\"token\"") << false << "Unexpected JSON format"
                                     << "" << QStringList{};
        QTest::newRow("empty access token") << 200 << QByteArray(R"({"access_token":"","expires_in":3599})")
                                            << false << "No access_token in response"
                                            << "" << QStringList{};
    }
    void tokenAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, error);
        QFETCH(QString, refreshToken);
        QFETCH(QStringList, logLines);
        provider->setResponder([=](const QByteArray&) { return TestOAuth2Provider::Answer{status, body}; });
        const qsizetype before = provider->tokenRequests().size();
        const LogTail log;
        TOAuth2Tokens tokens;
        RefreshOAuth2AccessToken(1, "client-Google", kClientSecret, "rt-alice-1", tokens);
        QCOMPARE(tokens.Success, success);
        QCOMPARE(tokens.Error, error);
        QCOMPARE(tokens.RefreshToken, refreshToken);
        if (success)
            QCOMPARE(tokens.AccessToken, QString("at-fresh"));
        for (const QString& line : logLines)
            QVERIFY2(log.has(line), qPrintable(log.text()));
        QVERIFY(log.has("INFO Refreshing OAuth2 access token..."));
        // The body on the wire, byte for byte.
        QCOMPARE(provider->tokenRequests().size(), before + 1);
        QCOMPARE(QString::fromLatin1(provider->tokenRequests().last()), EncodeOAuth2Form(refreshFields()));
    }

    void redirectIsFollowed() {
        const qsizetype before = provider->tokenRequests().size();
        TOAuth2Tokens tokens;
        PostOAuth2TokenRequest(provider->url("/redirect"), refreshFields(), tokens);
        QVERIFY2(tokens.Success, qPrintable(tokens.Error));
        QCOMPARE(tokens.AccessToken, QString("at-alice-1"));
        const QList<QByteArray> requests = provider->tokenRequests().mid(before);
        QCOMPARE(requests.size(), 2); // the redirect, then the token endpoint, same body
        QCOMPARE(requests[0], requests[1]);
    }

    void failures() {
        const LogTail log;
        TOAuth2Tokens tokens;
        PostOAuth2TokenRequest("https://127.0.0.1:1/token", refreshFields(), tokens);
        QVERIFY(!tokens.Success);
        QVERIFY2(tokens.Error.startsWith("Network error: "), qPrintable(tokens.Error));
        QVERIFY(log.text().contains("] OAuth2 token request failed: "));

        // A certificate nobody trusts.
        TestOAuth2Provider untrusted(pki->untrustedServerCertPath(), pki->untrustedServerKeyPath());
        QVERIFY(untrusted.start());
        untrusted.addGrant("rt-alice-1", "at-alice-1", "alice");
        PostOAuth2TokenRequest(untrusted.url("/token"), refreshFields(), tokens);
        QVERIFY2(tokens.Error.startsWith("Network error: "), qPrintable(tokens.Error));
        QVERIFY(untrusted.tokenRequests().isEmpty());

        // A member of the wrong JSON type is a conversion failure for the caller.
        provider->setResponder([](const QByteArray&) {
            return TestOAuth2Provider::Answer{200, R"({"access_token":"at-fresh","expires_in":"soon"})"};
        });
        QVERIFY_THROWS_EXCEPTION(TQiv2Error,
                                 PostOAuth2TokenRequest(provider->url("/token"), refreshFields(), tokens));
    }

    // SendXOAuth2Authenticate against scripted answers: what is sent, what is logged, what it decides.
    void xoauth2Exchange_data() {
        QTest::addColumn<QList<QByteArray>>("answer"); // to AUTHENTICATE; "TAG" stands for its tag
        QTest::addColumn<QList<QByteArray>>("afterEmptyLine");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("linesRead");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("challenge, empty answer, NO")
            << QList<QByteArray>{"+ eyJzdGF0dXMiOiI0MDEifQ=="}
            << QList<QByteArray>{"TAG NO [AUTHENTICATIONFAILED] Authentication failed."} << false << 2
            << "ERROR >>> XOAUTH2 authentication failed: TAG NO [AUTHENTICATIONFAILED] Authentication "
               "failed.";
        QTest::newRow("capability, then OK")
            << QList<QByteArray>{"* CAPABILITY IMAP4rev1 QUOTA", "TAG OK Logged in"} << QList<QByteArray>{}
            << true << 2 << "INFO >>> XOAUTH2 authentication successful";
        QTest::newRow("bare OK") << QList<QByteArray>{"TAG OK"} << QList<QByteArray>{} << true << 1 << "";
        QTest::newRow("lower-case ok")
            << QList<QByteArray>{"TAG ok done"} << QList<QByteArray>{} << true << 1 << "";
        QTest::newRow("NO with OK in its text is a refusal")
            << QList<QByteArray>{"TAG NO token OK but user locked"} << QList<QByteArray>{} << false << 1
            << "ERROR >>> XOAUTH2 authentication failed: TAG NO token OK but user locked";
        QList<QByteArray> twenty;
        for (int i = 0; i < 20; ++i)
            twenty << "* OK still thinking";
        QTest::newRow("completion as 21st line")
            << twenty + QList<QByteArray>{"TAG OK late"} << QList<QByteArray>{} << false << 21
            << "ERROR >>> XOAUTH2: Too many response lines, aborting";
    }
    void xoauth2Exchange() {
        QFETCH(QList<QByteArray>, answer);
        QFETCH(QList<QByteArray>, afterEmptyLine);
        QFETCH(bool, accepted);
        QFETCH(int, linesRead);
        QFETCH(QString, logLine);
        auto tag = std::make_shared<QByteArray>();
        auto render = [tag](QList<QByteArray> lines) {
            for (QByteArray& l : lines)
                l.replace("TAG", *tag);
            return FakeImapReply::lines(lines);
        };
        FakeImapServer::Script script;
        script.handler = [=](const QByteArray& line) {
            if (FakeImapServer::commandOf(line) == "AUTHENTICATE") {
                *tag = FakeImapServer::tagOf(line);
                return render(answer);
            }
            return line.isEmpty() ? render(afterEmptyLine) : FakeImapReply::silence();
        };
        FakeImapServer fake(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake.listen());
        ImapClientSettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = fake.port();
        settings.TlsMode = ImapTlsMode::None;
        TIdIMAP4OAuth2 client(settings);
        client.Connect();

        const LogTail log;
        QCOMPARE(SendXOAuth2Authenticate(client, "alice@example.com", "at-alice-1"), accepted);
        const QList<QByteArray> received = fake.receivedLines();
        QVERIFY(received.value(0).startsWith(*tag + " AUTHENTICATE XOAUTH2 "));
        QCOMPARE(received.value(0).split(' ').value(3),
                 BuildXOAuth2String("alice@example.com", "at-alice-1").toLatin1());
        QCOMPARE(received.size(), afterEmptyLine.isEmpty() ? 1 : 2); // one empty line after a challenge
        QVERIFY(log.has("INFO >>> Sending XOAUTH2 AUTHENTICATE (tag=" + QString::fromLatin1(*tag) +
                        ", user=alice@example.com)"));
        QVERIFY(log.text().contains("] >>> XOAUTH2[" + QString::number(linesRead) + "]: "));
        QVERIFY(!log.text().contains("] >>> XOAUTH2[" + QString::number(linesRead + 1) + "]: "));
        if (!logLine.isEmpty())
            QVERIFY2(log.has(logLine.replace("TAG", QString::fromLatin1(*tag))), qPrintable(log.text()));
        QVERIFY(!log.text().contains("at-alice-1"));
    }

    // OAuth2 accounts through qiv2-cli check, against Dovecot that asks the provider about each token.
    void endToEnd_data() {
        QTest::addColumn<int>("authMethod");
        QTest::addColumn<QString>("refreshToken");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<bool>("tokenRequested");
        QTest::newRow("refresh token, quota read") << 1 << "rt-alice-1"
                                                   << "" << true;
        QTest::newRow("password method with a stored grant uses OAuth2") << 0 << "rt-alice-1"
                                                                         << "" << true;
        QTest::newRow("revoked grant") << 1 << "rt-revoked"
                                       << "Sign in again: Google refused the stored sign-in (invalid_grant: "
                                          "Token has been expired or revoked.)"
                                       << true;
        QTest::newRow("token the server rejects")
            << 1 << "rt-mismatch"
            << "XOAUTH2 authentication failed. Please re-authorize." << true;
        QTest::newRow("no grant: no request at all")
            << 1 << ""
            << "OAuth2 not authorized. Please authorize in account settings." << false;
    }
    void endToEnd() {
        QFETCH(int, authMethod);
        QFETCH(QString, refreshToken);
        QFETCH(QString, error);
        QFETCH(bool, tokenRequested);
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = dovecot->startTlsPort();
        a.User = "alice";
        a.SSL_Required = true;
        a.AuthMethod = authMethod;
        a.OAuth2Provider = 1;
        a.RefreshToken = refreshToken;
        MailAccounts.Add(a);
        QTemporaryDir dir;
        SaveAccountsToFile(dir.filePath("oauth.qiv"));

        const qsizetype before = provider->tokenRequests().size();
        const CliRun r = runCli({"check", "--accounts", dir.filePath("oauth.qiv"), "--format", "json"});
        QCOMPARE(r.exitCode, error.isEmpty() ? 0 : 2);
        const QJsonObject result = QJsonDocument::fromJson(r.out.toUtf8()).array().at(0).toObject();
        if (error.isEmpty()) {
            QVERIFY2(result["error"].isNull(), qPrintable(r.out));
            QCOMPARE(result["limit_kb"].toInt(), 1048576);
        } else {
            QCOMPARE(result["error"].toString(), error);
        }
        QCOMPARE(provider->tokenRequests().size() > before, tokenRequested);
    }

    // What an answer may cost: 256 KiB, and a minute for the whole exchange however the bytes trickle in.
    void answerLimits() {
        const LogTail log;
        provider->setResponder([](const QByteArray&) {
            return TestOAuth2Provider::Answer{200,
                                              "{\"access_token\":\"" + QByteArray(300 * 1024, 'a') + "\"}"};
        });
        TOAuth2Tokens tokens;
        PostOAuth2TokenRequest(provider->url("/token"), refreshFields(), tokens);
        QVERIFY(!tokens.Success);
        QCOMPARE(tokens.Error, QString("Network error: the answer is larger than 262144 bytes"));
        QVERIFY(log.has("ERROR OAuth2 token request failed: the answer is larger than 262144 bytes"));

        // A byte every 100 ms keeps the transfer's own time limit from ever running out.
        TestHttpsServer drip(pki->serverCertPath(), pki->serverKeyPath());
        drip.http().Post("/token", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write(" ", 1);
            });
        });
        QVERIFY(drip.start());
        PostOAuth2TokenRequest(QString("https://127.0.0.1:%1/token").arg(drip.port()), refreshFields(),
                               tokens, 1500);
        QCOMPARE(tokens.Error, QString("Network error: no whole answer within 1.5 s"));
    }

    // Microsoft replaces the refresh token at every refresh and spends the old one: the new one is in the
    // accounts file the moment the check has it, while other checks still run, and the next check uses it.
    void rotatedRefreshTokenIsSavedAtOnce() {
        provider->addGrant("rt-ms-1", "at-ms-1", "alice");
        FakeImapServer silent(FakeImapServer::Mode::Plain, FakeImapServer::silentScript());
        QVERIFY(silent.listen());
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TMailAccount ms;
        ms.Host = "127.0.0.1";
        ms.Port = dovecot->startTlsPort();
        ms.User = "alice";
        ms.AuthMethod = 1;
        ms.OAuth2Provider = 3;
        ms.RefreshToken = "rt-ms-1";
        TMailAccount slow;
        slow.Host = "localhost"; // another host: checked at the same time
        slow.Port = silent.port();
        slow.User = "bob";
        slow.Password = "bob-Secret1";
        slow.SSL_Required = false;
        slow.Timeout_Seconds = 60;
        MailAccounts.Add(ms);
        MailAccounts.Add(slow);
        QTemporaryDir dir;
        const QString file = dir.filePath("rotating.qiv");
        SaveAccountsToFile(file);
        const auto saved = [&file] {
            MailAccounts.Clear();
            LoadAccountsFromFile(file);
            return MailAccounts.Items();
        };

        QProcess cli;
        cli.start(QIV2_CLI, {"check", "--accounts", file, "--format", "json"});
        QVERIFY(QTest::qWaitFor([&] { return saved().value(0).RefreshToken != "rt-ms-1"; }, 20000));
        QCOMPARE(cli.state(), QProcess::Running); // still waiting for the silent server
        ::kill(pid_t(cli.processId()), SIGKILL);
        QVERIFY(cli.waitForFinished(20000));
        const QList<TMailAccount> after = saved();
        QVERIFY(provider->issued().contains(after[0].RefreshToken));
        TMailAccount expected = ms;
        expected.RefreshToken = after[0].RefreshToken;
        QCOMPARE(after, (QList<TMailAccount>{expected, slow}));

        // The old token is spent: only the new one gets the next check through.
        const qsizetype before = provider->tokenRequests().size();
        const CliRun r = runCli({"check", "--accounts", file, "--format", "json", "--host", "127.0.0.1"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QVERIFY(provider->tokenRequests().value(before).contains(
            "refresh_token=" + URLEncodeFormValue(after[0].RefreshToken).toLatin1()));
        QVERIFY(saved().value(0).RefreshToken != after[0].RefreshToken);
    }

    void noSecretInTheLog() {
        QFile log(GetLogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.contains("Sending XOAUTH2 AUTHENTICATE"));
        for (const QString& secret : kSecrets + provider->issued())
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY(!text.contains(BuildXOAuth2String("alice", "at-alice-1").toLatin1()));
    }
};

QTEST_GUILESS_MAIN(TestOAuth2Flow)
#include "tst_oauth2_flow.moc"
