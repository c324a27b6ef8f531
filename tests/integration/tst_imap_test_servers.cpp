// Checks the test servers themselves with a bare QSslSocket, so later IMAP client tests can trust
// what the servers say.

#include "DovecotServer.h"
#include "FakeImapServer.h"
#include "TestPki.h"

#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Milliseconds allowed for every blocking wait in this file (connect, handshake, each read,
// disconnect), so a silent server fails a step after 10 s instead of hanging the run.
constexpr int kWait = 10000;

// Chooses how dovecotQuota reaches Dovecot: plaintext with a STARTTLS upgrade, TLS from the first
// byte, or a plaintext port whose greeting must not offer STARTTLS.
enum class Transport { StartTls, ImplicitTls, NoTls };

// A minimal blocking IMAP client.
class Client {
public:
    // The configuration is set before any connect, so both connectTls and a later startTls check
    // the server against it; an empty configuration is enough for plaintext-only use.
    explicit Client(const QSslConfiguration& config) { socket.setSslConfiguration(config); }

    // Returns the greeting line, or an empty array if the TCP connect does not finish within
    // kWait; callers test startsWith("* OK"), so an empty result fails the test.
    QByteArray connectPlain(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(kWait) ? readLine() : QByteArray();
    }
    QByteArray connectTls(quint16 port, const QString& peerName = "localhost") {
        socket.connectToHostEncrypted("127.0.0.1", port, peerName);
        return socket.waitForEncrypted(kWait) ? readLine() : QByteArray();
    }
    // Encryption starts only after the tagged OK, and the certificate is checked against
    // "localhost" rather than against the address that connectPlain used.
    bool startTls() {
        if (!command("s1 STARTTLS").last().startsWith("s1 OK"))
            return false;
        socket.setPeerVerifyName("localhost");
        socket.startClientEncryption();
        return socket.waitForEncrypted(kWait);
    }
    QByteArray readLine() {
        // Loops because one readyRead may deliver only part of a line; an empty return means a
        // timeout or a closed connection, and trimmed() strips the CRLF.
        while (!socket.canReadLine()) {
            if (!socket.waitForReadyRead(kWait))
                return {};
        }
        return socket.readLine().trimmed();
    }
    // Sends "TAG ..." and returns the answer up to and including the tagged line.
    QList<QByteArray> command(const QByteArray& text) {
        // The tag keeps its trailing space, so "a1 " does not match a line starting "a10". Text
        // without a space gives indexOf -1, hence an empty tag that every line starts with, so the
        // loop stops after the first line.
        const QByteArray tag = text.left(text.indexOf(' ') + 1);
        socket.write(text + "\r\n");
        QList<QByteArray> answer;
        do {
            answer << readLine();
        } while (!answer.last().isEmpty() && !answer.last().startsWith(tag));
        return answer;
    }

    // Public so tests can drive the handshake by hand and read handshake errors and buffered byte
    // counts.
    QSslSocket socket;
};

// Builds an IMAP quoted string. Backslashes are doubled before quotes are escaped, otherwise the
// backslash added before a quote would be doubled too: back\slash"quote becomes
// "back\\slash\"quote".
QByteArray quoted(const QString& text) {
    QByteArray escaped = text.toUtf8();
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

} // namespace

class ImapTestServersTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void dovecotQuota_data();
    void dovecotQuota();
    void dovecotRejectsWrongPassword();
    void port993IsFreedAfterUse();
    void fakeServerFollowsScript();
    void fakeServerStartTls();
    void fakeServerCertificates_data();
    void fakeServerCertificates();
    void fakeServerOddAnswers_data();
    void fakeServerOddAnswers();

private:
    // Declared before m_pki and m_dovecot, so it is destroyed after them and its directory
    // outlives both.
    QTemporaryDir m_pkiDir;
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<DovecotServer> m_dovecot;
};

void ImapTestServersTest::initTestCase() {
    QVERIFY(m_pkiDir.isValid());
    m_pki = std::make_unique<TestPki>(m_pkiDir.path());
    QVERIFY2(m_pki->generate(), qPrintable(m_pki->errorString()));

    // One account per quota case in dovecotQuota_data: quota with mail, no quota, mail over the
    // limit, and a password that needs escaping. The last value corresponds to the usage ranges
    // there, e.g. 100 * 1024 for alice against 100–110 KiB.
    m_dovecot = std::make_unique<DovecotServer>(QList<DovecotUser>{
        {"alice", "secret1", "*:storage=1G", 100 * 1024},
        {"bob", "secret2", {}, 0},
        {"carol", "secret3", "*:storage=1M", 2 * 1024 * 1024},
        {"dave", R"(back\slash"quote)", "*:storage=10M", 0},
    });
    QVERIFY2(m_dovecot->start(), qPrintable(m_dovecot->errorString()));
}

void ImapTestServersTest::dovecotQuota_data() {
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // Quota specs convert as 1G → 1048576, 1M → 1024 and 10M → 10240 KiB.
    QTest::addColumn<qint64>("limit"); // KiB; -1: no quota
    QTest::addColumn<qint64>("minUsage");
    QTest::addColumn<qint64>("maxUsage");

    // Four rows for each of the three transports gives twelve cases.
    const QList<std::pair<const char*, Transport>> transports{
        {"starttls", Transport::StartTls}, {"imaps", Transport::ImplicitTls}, {"notls", Transport::NoTls}};
    for (const auto& [name, transport] : transports) {
        // The range allows some usage above the 100 KiB expected for alice.
        QTest::addRow("%s quota and mail", name) << transport << "alice"
                                                 << "secret1" << 1048576LL << 100LL << 110LL;
        QTest::addRow("%s no quota", name) << transport << "bob"
                                           << "secret2" << -1LL << 0LL << 0LL;
        // Usage of 2048–2200 KiB against a 1024 KiB limit shows that the server reports usage over
        // the quota.
        QTest::addRow("%s over limit", name) << transport << "carol"
                                             << "secret3" << 1024LL << 2048LL << 2200LL;
        QTest::addRow("%s escaped password", name) << transport << "dave"
                                                   << R"(back\slash"quote)" << 10240LL << 0LL << 0LL;
    }
}

void ImapTestServersTest::dovecotQuota() {
    QFETCH(Transport, transport);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(qint64, limit);
    QFETCH(qint64, minUsage);
    QFETCH(qint64, maxUsage);

    Client client(m_dovecot->pki().clientConfiguration());
    QByteArray greeting;
    switch (transport) {
    case Transport::StartTls:
        greeting = client.connectPlain(m_dovecot->startTlsPort());
        // Only the STARTTLS port may advertise the upgrade; the NoTls branch checks the opposite.
        QVERIFY2(greeting.contains("STARTTLS"), greeting);
        QVERIFY(client.startTls());
        break;
    case Transport::ImplicitTls:
        greeting = client.connectTls(m_dovecot->implicitTlsPort());
        break;
    case Transport::NoTls:
        greeting = client.connectPlain(m_dovecot->noTlsPort());
        QVERIFY2(!greeting.contains("STARTTLS"), greeting);
        break;
    }
    QVERIFY2(greeting.startsWith("* OK"), greeting);

    // Quoting is what lets dave's backslash and quote reach the server intact.
    const QByteArray login = client.command("a1 LOGIN " + quoted(user) + ' ' + quoted(password)).last();
    QVERIFY2(login.startsWith("a1 OK"), login);

    const QList<QByteArray> answer = client.command("a2 GETQUOTAROOT INBOX");
    QVERIFY2(answer.last().startsWith("a2 OK"), answer.last());
    // Capture 1 is the usage and capture 2 is the limit, both in KiB; static so the pattern is
    // compiled once for all rows.
    static const QRegularExpression quotaLine(R"(^\* QUOTA "User quota" \(STORAGE (\d+) (\d+)\)$)");
    const QByteArray joined = answer.join('\n');
    if (limit < 0) {
        // Size 1 means the tagged line came with no untagged QUOTAROOT or QUOTA lines at all.
        QVERIFY2(answer.size() == 1 && answer.last().contains("No quota"), joined);
        return;
    }
    QRegularExpressionMatch match;
    // Keeps the first matching line; later lines are not tried once a match is held.
    for (const QByteArray& line : answer) {
        if (!match.hasMatch())
            match = quotaLine.match(QString::fromUtf8(line));
    }
    QVERIFY2(match.hasMatch(), joined);
    QCOMPARE(match.captured(2).toLongLong(), limit);
    const qint64 usage = match.captured(1).toLongLong();
    QVERIFY2(usage >= minUsage && usage <= maxUsage, joined);
}

void ImapTestServersTest::dovecotRejectsWrongPassword() {
    Client client(m_dovecot->pki().clientConfiguration());
    QVERIFY(client.connectPlain(m_dovecot->startTlsPort()).startsWith("* OK"));
    QVERIFY(client.startTls());
    // Two failures in a row check that each attempt gets the same tagged NO, not a disconnect.
    for (const QByteArray tag : {"a1", "a2"}) {
        const QByteArray answer = client.command(tag + " LOGIN alice wrong").last();
        QVERIFY2(answer.startsWith(tag + " NO [AUTHENTICATIONFAILED]"), answer);
    }
    // Failed attempts must not lock the account for the next test.
    QVERIFY(client.command("a3 LOGIN alice secret1").last().startsWith("a3 OK"));
}

// Dovecot and the fake server take turns on 993; the second only gets it if stopping the first
// really released it.
void ImapTestServersTest::port993IsFreedAfterUse() {
    {
        // The inner scope destroys this server before the fake server binds 993 below.
        DovecotServer dovecot({{"alice", "secret1", "*:storage=1G", 0}}, {.listenOn993 = true});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.errorString()));
        // Skips rather than fails when Dovecot could not take 993, and reports its reason.
        if (!dovecot.listensOn993())
            QSKIP(qPrintable("port 993 is not available: " + dovecot.port993Error()));
        Client client(dovecot.pki().clientConfiguration());
        QVERIFY(client.connectTls(993).startsWith("* OK"));
        QVERIFY(client.command("a1 LOGIN alice secret1").last().startsWith("a1 OK"));
    }
    FakeImapServer fake(FakeImapServer::Mode::ImplicitTls);
    // The fake server and the client below both use the test's own PKI, not the one the inner
    // Dovecot used.
    fake.setCertificate(m_pki->serverCertPath(), m_pki->serverKeyPath());
    QVERIFY2(fake.listen(993), qPrintable(fake.errorString()));
    Client client(m_pki->clientConfiguration());
    QVERIFY(client.connectTls(993).startsWith("* OK"));
}

void ImapTestServersTest::fakeServerFollowsScript() {
    FakeImapServer fake(FakeImapServer::Mode::Plain,
                        {.handler = FakeImapServer::answering(FakeImapServer::standardAnswers())});
    QVERIFY2(fake.listen(), qPrintable(fake.errorString()));

    // Connections one after the other, each with the whole script.
    for (int round = 1; round <= 2; ++round) {
        // The empty configuration is enough here because these connections stay plaintext.
        Client client({});
        QCOMPARE(client.connectPlain(fake.port()), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Fake IMAP ready");
        QCOMPARE(client.command("a1 LOGIN user pass"),
                 QList<QByteArray>{"a1 OK [CAPABILITY IMAP4rev1 QUOTA] Logged in"});
        QCOMPARE(
            client.command("a2 GETQUOTAROOT INBOX"),
            (QList<QByteArray>{"* QUOTAROOT INBOX \"User quota\"",
                               "* QUOTA \"User quota\" (STORAGE 512 1024)", "a2 OK Getquotaroot completed"}));
        QCOMPARE(client.command("a3 FROB"), QList<QByteArray>{"a3 BAD Unknown command"});
        QCOMPARE(client.command("a4 LOGOUT"),
                 (QList<QByteArray>{"* BYE Logging out", "a4 OK Logout completed"}));
        // The server may already have closed after BYE; otherwise the client waits for the close.
        QVERIFY(client.socket.state() == QAbstractSocket::UnconnectedState ||
                client.socket.waitForDisconnected(kWait));
        // The expected count grows with each round, so each connection must have ended before the
        // next one starts.
        QVERIFY(fake.waitForDisconnections(round));
    }
    QCOMPARE(fake.connectionCount(), 2);
    const QList<QByteArray> once{"a1 LOGIN user pass", "a2 GETQUOTAROOT INBOX", "a3 FROB", "a4 LOGOUT"};
    // Received lines accumulate across connections, in order: the script twice.
    QCOMPARE(fake.receivedLines(), once + once);
}

void ImapTestServersTest::fakeServerStartTls() {
    // Plaintext written right after the STARTTLS OK, before any handshake.
    FakeImapServer fake(FakeImapServer::Mode::StartTls,
                        {.handler = FakeImapServer::answering(FakeImapServer::standardAnswers()),
                         .afterStartTlsOk = "* OK sneaked in before the handshake\r\n"});
    fake.setCertificate(m_pki->serverCertPath(), m_pki->serverKeyPath());
    QVERIFY2(fake.listen(), qPrintable(fake.errorString()));

    Client client(m_pki->clientConfiguration());
    QVERIFY(client.connectPlain(fake.port()).contains("STARTTLS"));
    QCOMPARE(client.command("s1 STARTTLS"), QList<QByteArray>{"s1 OK Begin TLS negotiation now"});
    // The injected plaintext is there before the handshake; a careful client throws it away.
    QCOMPARE(client.readLine(), "* OK sneaked in before the handshake");
    // Nothing beyond the injected line is buffered, so no plaintext can leak into the encrypted
    // session.
    QCOMPARE(client.socket.bytesAvailable(), 0);
    // Done by hand because startTls() would send STARTTLS again.
    client.socket.setPeerVerifyName("localhost");
    client.socket.startClientEncryption();
    QVERIFY2(client.socket.waitForEncrypted(kWait), qPrintable(client.socket.errorString()));
    QCOMPARE(client.command("a1 NOOP"), QList<QByteArray>{"a1 OK NOOP completed"});
    QCOMPARE(fake.handshakeCount(), 1);
    // Lines received before and after the handshake are recorded in one list.
    QCOMPARE(fake.receivedLines(), (QList<QByteArray>{"s1 STARTTLS", "a1 NOOP"}));
}

void ImapTestServersTest::fakeServerCertificates_data() {
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<int>("expectedError"); // -1: the handshake succeeds

    QTest::newRow("trusted localhost")
        << m_pki->serverCertPath() << m_pki->serverKeyPath() << "localhost" << -1;
    QTest::newRow("trusted by IP") << m_pki->serverCertPath() << m_pki->serverKeyPath() << "127.0.0.1" << -1;
    QTest::newRow("wrong name") << m_pki->wrongNameCertPath() << m_pki->wrongNameKeyPath() << "localhost"
                                << int(QSslError::HostNameMismatch);
    // The same certificate passes once the peer name matches, so the mismatch comes from the name
    // alone.
    QTest::newRow("wrong name, right peer name")
        << m_pki->wrongNameCertPath() << m_pki->wrongNameKeyPath() << TestPki::wrongHostName() << -1;
    QTest::newRow("unknown CA") << m_pki->untrustedServerCertPath() << m_pki->untrustedServerKeyPath()
                                << "localhost" << int(QSslError::UnableToGetLocalIssuerCertificate);
}

void ImapTestServersTest::fakeServerCertificates() {
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, peerName);
    QFETCH(int, expectedError);

    FakeImapServer fake(FakeImapServer::Mode::ImplicitTls);
    fake.setCertificate(cert, key);
    QVERIFY2(fake.listen(), qPrintable(fake.errorString()));

    Client client(m_pki->clientConfiguration());
    // Handshake errors are collected whether or not the handshake succeeded.
    const QByteArray greeting = client.connectTls(fake.port(), peerName);
    QList<int> errors;
    for (const QSslError& error : client.socket.sslHandshakeErrors())
        errors << int(error.error());
    if (expectedError < 0) {
        QVERIFY2(greeting.startsWith("* OK"), qPrintable(client.socket.errorString()));
        // The handshake count is checked only on success.
        QCOMPARE(fake.handshakeCount(), 1);
    } else {
        QVERIFY(greeting.isEmpty());
        // contains rather than equality, because other errors may come with the expected one.
        QVERIFY2(errors.contains(expectedError), qPrintable(client.socket.errorString()));
    }
}

void ImapTestServersTest::fakeServerOddAnswers_data() {
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<bool>("closeAfterGreeting");
    QTest::addColumn<QByteArray>("clientSends");
    QTest::addColumn<QByteArray>("clientGets"); // everything until the server hangs up

    // No greeting is sent; the NOOP makes the handler hang up, so the client receives nothing.
    QTest::newRow("silent") << QByteArray() << false << QByteArray("a1 NOOP\r\n") << QByteArray();
    QTest::newRow("bye greeting") << QByteArray("* BYE Too busy\r\n") << true << QByteArray()
                                  << QByteArray("* BYE Too busy\r\n");
    // 70000 bytes with no line end.
    const QByteArray endless(70000, 'x');
    QTest::newRow("over-long line") << endless << true << QByteArray() << endless;
}

void ImapTestServersTest::fakeServerOddAnswers() {
    QFETCH(QByteArray, greeting);
    QFETCH(bool, closeAfterGreeting);
    QFETCH(QByteArray, clientSends);
    QFETCH(QByteArray, clientGets);

    // Hangs up on the first line without a word, so the silence itself can be checked.
    FakeImapServer fake(FakeImapServer::Mode::Plain,
                        {.greeting = FakeImapReply::raw(greeting, closeAfterGreeting),
                         .handler = [](const QByteArray&) { return FakeImapReply::closeConnection(); }});
    QVERIFY2(fake.listen(), qPrintable(fake.errorString()));

    // A bare QTcpSocket instead of Client, because Client splits and trims lines, while here the
    // raw bytes must match exactly.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, fake.port());
    QVERIFY(client.waitForConnected(kWait));
    client.write(clientSends);
    // Passes only if the server hangs up, either after the greeting or on the first line.
    QVERIFY(client.waitForDisconnected(kWait));
    QCOMPARE(client.readAll(), clientGets);
    // With nothing sent, there are no received lines to compare.
    if (!clientSends.isEmpty())
        QCOMPARE(fake.receivedLines(), QList<QByteArray>{clientSends.trimmed()});
    QVERIFY(fake.waitForDisconnections(1));
}

// Runs the tests with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(ImapTestServersTest)
#include "tst_imap_test_servers.moc"
