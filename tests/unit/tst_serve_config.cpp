// What qiv2-cli serve takes from its configuration: the web configuration file (the subset of the
// Prometheus exporters' format), bcrypt passwords and the limit on failed ones, and the shard of each
// account.
#include "BcryptHash.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "cli/Exporter.h"
#include "cli/FailedLoginLimit.h"
#include "cli/WebConfig.h"
#include "log/Qiv2Error.h"

#include <QDir>
#include <QtTest>

using namespace std::chrono_literals;

class TestServeConfig : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    const QByteArray hash = bcryptHash("scrape-Secret1");

    QString file(const QByteArray& text) {
        const QString path = dir.filePath("web.yml");
        writeBytes(path, text);
        return path;
    }

private slots:
    void accepted_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("cert"); // relative to the file's folder
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("users");
        QTest::newRow("empty: plain HTTP") << QByteArray("") << ""
                                           << "" << QStringList{};
        QTest::newRow("comments and ---") << QByteArray("# nothing\n---\n") << ""
                                          << "" << QStringList{};
        QTest::newRow("TLS, a relative and an absolute path")
            << QByteArray(
                   "tls_server_config:\n  cert_file: certs/server.crt\n  key_file: /etc/qiv2/server.key\n")
            << "certs/server.crt"
            << "/etc/qiv2/server.key" << QStringList{};
        QTest::newRow("users, quoted and plain")
            << "basic_auth_users:\n  prometheus: " + hash + "\n  'grafana agent': \"" + hash + "\"\n"
            << ""
            << "" << QStringList{"grafana agent", "prometheus"};
        QTest::newRow("flow style, both sections")
            << "{tls_server_config: {cert_file: a.crt, key_file: a.key}, basic_auth_users: {p: '" + hash +
                   "'}}"
            << "a.crt"
            << "a.key" << QStringList{"p"};
        QTest::newRow("no users listed") << QByteArray("basic_auth_users:\n") << ""
                                         << "" << QStringList{};
    }
    void accepted() {
        QFETCH(QByteArray, text);
        QFETCH(QString, cert);
        QFETCH(QString, key);
        QFETCH(QStringList, users);
        const TWebConfig config = LoadWebConfig(file(text));
        const auto inDir = [&](const QString& p) {
            return p.isEmpty() ? p : QDir::cleanPath(QDir(dir.path()).filePath(p));
        };
        QCOMPARE(config.CertFile, inDir(cert));
        QCOMPARE(config.KeyFile, inDir(key));
        QCOMPARE(config.UsesTls(), !cert.isEmpty());
        QCOMPARE(config.Users.keys(), users);
        for (const QString& user : users)
            QCOMPARE(config.Users.value(user), hash);
    }

    // Whatever the exporters' format has beyond the subset, or a file that says something twice or
    // unclearly, stops the start with a message that names the problem.
    void refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("problem");
        QTest::newRow("HTTP/2 settings")
            << QByteArray("http_server_config:\n  http2: false\n") << "http_server_config is not supported";
        // The full format's rate_limit is one bucket for every client: one client could keep Prometheus out.
        QTest::newRow("a limit on all requests")
            << QByteArray("rate_limit:\n  interval: 1s\n  burst: 10\n") << "rate_limit is not supported";
        QTest::newRow("client certificates")
            << QByteArray("tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
                          "RequireAndVerifyClientCert\n")
            << "tls_server_config.client_auth_type is not supported";
        QTest::newRow("inline certificate") << QByteArray("tls_server_config:\n  cert: abc\n  key: def\n")
                                            << "tls_server_config.cert is not supported";
        QTest::newRow("a key without its certificate")
            << QByteArray("tls_server_config:\n  key_file: b\n")
            << "tls_server_config needs both cert_file and key_file";
        QTest::newRow("an empty file name")
            << QByteArray("tls_server_config:\n  cert_file: ''\n  key_file: b\n")
            << "tls_server_config.cert_file is empty";
        QTest::newRow("a clear-text password")
            << QByteArray("basic_auth_users:\n  prometheus: secret\n")
            << "the password of prometheus in basic_auth_users is not a bcrypt hash";
        QTest::newRow("a SHA-512 crypt hash")
            << QByteArray(
                   "basic_auth_users:\n  p: "
                   "$6$salt$"
                   "IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.\n")
            << "the password of p in basic_auth_users is not a bcrypt hash";
        QTest::newRow("a user with a colon") << "basic_auth_users:\n  'a:b': " + hash + "\n"
                                             << "a user of basic_auth_users is empty or contains ':'";
        QTest::newRow("a user twice") << "basic_auth_users:\n  p: " + hash + "\n  p: " + hash + "\n"
                                      << "basic_auth_users has p twice";
        QTest::newRow("a list of users") << QByteArray("basic_auth_users:\n  - p\n")
                                         << "basic_auth_users must be a mapping of keys to values";
        QTest::newRow("two documents")
            << QByteArray("basic_auth_users:\n---\nbasic_auth_users:\n") << "more than one YAML document";
        QTest::newRow("not YAML") << QByteArray("tls_server_config: [\n") << "not YAML";
        QTest::newRow("a scalar") << QByteArray("yes\n") << "the file must be a mapping of keys to values";
    }
    void refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, problem);
        const QString path = file(text);
        try {
            LoadWebConfig(path);
            QFAIL("accepted");
        } catch (const TQiv2Error& e) {
            QVERIFY2(e.message().startsWith("Web configuration " + path + ": " + problem),
                     qPrintable(e.message()));
        }
    }

    void missingFile() { QVERIFY_THROWS_EXCEPTION(TQiv2Error, LoadWebConfig(dir.filePath("nowhere.yml"))); }

    void bcryptPasswords() {
        QVERIFY(CheckBcryptPassword("scrape-Secret1", hash));
        QVERIFY(!CheckBcryptPassword("scrape-Secret2", hash));
        QVERIFY(!CheckBcryptPassword("", hash));
        // bcrypt reads at most 72 bytes and stops at a NUL: a password with one is refused, not cut short.
        QVERIFY(!CheckBcryptPassword(QByteArray("scrape-Secret1\0x", 16), hash));
        QVERIFY(!CheckBcryptPassword("scrape-Secret1", "$2y$04$tooshort"));
    }

    // Failed logins per client: kBurst at once, then kPerSecond, never more than kBurst saved up; a right
    // password gives its attempt back. An IPv6 host counts by its /64, an IPv4-mapped address as IPv4.
    void failedLoginLimit() {
        constexpr int burst = TFailedLoginLimit::kBurst;
        TFailedLoginLimit limit;
        const auto t0 = TFailedLoginLimit::Clock::now();
        for (int i = 0; i < burst; ++i)
            QVERIFY(limit.Take("192.0.2.1", t0));
        QVERIFY(!limit.Take("192.0.2.1", t0));
        QVERIFY(!limit.Take("::ffff:192.0.2.1", t0 + 999ms));
        QVERIFY(limit.Take("192.0.2.2", t0));
        QVERIFY(limit.Take("192.0.2.1", t0 + 1s));
        QVERIFY(!limit.Take("192.0.2.1", t0 + 1s));
        limit.GiveBack("192.0.2.1", t0 + 1s);
        QVERIFY(limit.Take("192.0.2.1", t0 + 1s));
        for (int i = 0; i < burst; ++i)
            QVERIFY(limit.Take("192.0.2.1", t0 + 1h));
        QVERIFY(!limit.Take("192.0.2.1", t0 + 1h));

        for (int i = 0; i < burst; ++i)
            QVERIFY(limit.Take("2001:db8:1:2::" + std::to_string(i + 1), t0));
        QVERIFY(!limit.Take("2001:db8:1:2:ffff:ffff:ffff:ffff", t0));
        QVERIFY(!limit.Take("2001:db8:1:2::1%eth0", t0));
        QVERIFY(limit.Take("2001:db8:1:3::1", t0));
    }

    // More clients than it keeps: while every bucket is in use the new ones share one; buckets full again
    // make room.
    void failedLoginLimitFull() {
        TFailedLoginLimit limit;
        const auto t0 = TFailedLoginLimit::Clock::now();
        const auto address = [](size_t i) {
            return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        };
        for (size_t i = 0; i < TFailedLoginLimit::kMaxAddresses; ++i)
            QVERIFY(limit.Take(address(i), t0));
        for (int i = 0; i < TFailedLoginLimit::kBurst; ++i)
            QVERIFY(limit.Take("10.255.0." + std::to_string(i), t0));
        QVERIFY(!limit.Take("10.255.1.1", t0));
        // A second later the first ones' buckets are full again, so a new client has one of its own.
        for (int i = 0; i < TFailedLoginLimit::kBurst; ++i)
            QVERIFY(limit.Take("10.255.1.1", t0 + 1s));
        QVERIFY(!limit.Take("10.255.1.1", t0 + 1s));
    }

    // Fixed values: exporters of different versions or machines must split one file the same way.
    void shards_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("shard");
        QTest::newRow("one shard") << "imap.example.org" << 993 << "alice" << 1 << 0;
        QTest::newRow("alice of 2") << "imap.example.org" << 993 << "alice" << 2 << 1;
        QTest::newRow("host in another case, spaces") << "IMAP.Example.org " << 993 << "alice" << 2 << 1;
        QTest::newRow("bob of 2") << "imap.example.org" << 993 << "bob" << 2 << 0;
        QTest::newRow("another port, of 7") << "imap.example.org" << 143 << "alice" << 7 << 3;
        QTest::newRow("user's case counts") << "mail.example.com" << 993 << "Zoë" << 5 << 1;
        QTest::newRow("user's case counts, lower") << "mail.example.com" << 993 << "zoë" << 5 << 3;
        QTest::newRow("of 1000") << "imap.example.org" << 993 << "alice" << 1000 << 635;
    }
    void shards() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);
        QFETCH(int, count);
        QFETCH(int, shard);
        TMailAccount a;
        a.Host = host;
        a.Port = port;
        a.User = user;
        QCOMPARE(AccountShard(a, count), shard);
    }
};

QTEST_GUILESS_MAIN(TestServeConfig)
#include "tst_serve_config.moc"
