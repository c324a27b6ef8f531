// qiv2-cli serve as Prometheus meets it: a real Prometheus scrapes the exporter serving the test Dovecot's
// accounts (one exporter, two shards, TLS with basic authentication); the accounts file changing under it; a
// stop during a round; and clients that send too much or too slowly.
#include "BcryptHash.h"
#include "DovecotServer.h"
#include "FakeImapServer.h"
#include "FullBacklog.h"
#include "IdleCrowd.h"
#include "LogTail.h"
#include "PrometheusServer.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "Version.h"
#include "cli/ConnectionLoop.h"
#include "cli/Exporter.h"
#include "cli/FailedLoginLimit.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <httplib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

namespace {

const char kRules[] = QIV2_CONTRIB "/prometheus/qiv2.rules.yml";
const char kDashboard[] = QIV2_CONTRIB "/grafana/qiv2-dashboard.json";

// qiv2-cli serve on a free port of 127.0.0.1; stopped by SIGTERM at the end.
class Exporter {
public:
    explicit Exporter(const QStringList& args) {
        m_process.start(QStringLiteral(QIV2_CLI), QStringList{"serve", "--listen", "127.0.0.1:0"} + args);
        static const QRegularExpression listening("Listening on (https?)://127\\.0\\.0\\.1:(\\d+)/metrics\n");
        QRegularExpressionMatch m;
        [[maybe_unused]] const bool ended = QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                m = listening.match(QString::fromUtf8(m_out));
                return m.hasMatch() || m_process.state() == QProcess::NotRunning;
            },
            30000);
        if (m.hasMatch())
            m_port = m.captured(2).toInt();
        else
            qWarning("qiv2-cli serve did not start: %s", m_process.readAllStandardError().constData());
    }
    ~Exporter() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    int port() const { return m_port; } // 0: it did not start
    QString target() const { return "127.0.0.1:" + QString::number(m_port); }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_out;
    int m_port = 0;
};

struct Answer {
    int status = 0; // 0: no answer
    QByteArray body;
    QByteArray contentType;
    QByteArray authenticate;
};

struct Request {
    QString path = QStringLiteral("/metrics");
    QByteArray user{};
    QByteArray password{};
    QString caFile{}; // set: HTTPS, verified against it
    int timeoutS = 30;
};

Answer fetch(int port, const Request& r) {
    const std::string base =
        (r.caFile.isEmpty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port);
    httplib::Client client(base);
    client.set_connection_timeout(r.timeoutS);
    client.set_read_timeout(r.timeoutS);
    if (!r.caFile.isEmpty()) {
        client.set_ca_cert_path(r.caFile.toStdString());
        client.enable_server_certificate_verification(true);
    }
    if (!r.user.isEmpty())
        client.set_basic_auth(r.user.toStdString(), r.password.toStdString());
    const auto res = client.Get(r.path.toStdString());
    if (!res)
        return {};
    return {res->status, QByteArray::fromStdString(res->body),
            QByteArray::fromStdString(res->get_header_value("Content-Type")),
            QByteArray::fromStdString(res->get_header_value("WWW-Authenticate"))};
}

Answer fetch(int port, const QString& path = QStringLiteral("/metrics")) {
    return fetch(port, Request{path});
}

// Reads the sockets until the server has closed each (or timeoutMs passes): what came on each.
QList<QByteArray> readToEnd(const std::vector<int>& fds, int timeoutMs = 20000) {
    QList<QByteArray> answers(qsizetype(fds.size()));
    std::vector<pollfd> open;
    for (const int fd : fds)
        open.push_back({fd, POLLIN, 0});
    QDeadlineTimer deadline(timeoutMs);
    for (size_t left = fds.size(); left > 0;) {
        if (::poll(open.data(), open.size(), int(deadline.remainingTime())) <= 0)
            break;
        for (size_t i = 0; i < open.size(); ++i) {
            if (!open[i].revents)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(open[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answers[qsizetype(i)].append(buffer, n);
            } else {
                open[i].fd = -1;
                --left;
            }
        }
    }
    return answers;
}

// Sends request as is from the address from and reads until the server closes (or timeoutMs passes): what
// came back.
QByteArray exchange(int port, const QByteArray& request, int timeoutMs = 20000,
                    const char* from = "127.0.0.1") {
    const int fd = connectToLoopback(port, from);
    if (fd < 0)
        return "no connection";
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    const QByteArray answer = readToEnd({fd}, timeoutMs).first();
    ::close(fd);
    return answer;
}

// An answer read whole from the wire: its status, body and type; status 0 when it is cut short.
Answer parsed(const QByteArray& wire) {
    static const QRegularExpression head("^HTTP/1\\.1 (\\d{3}) .*\r\nContent-Length: (\\d+)\r\n",
                                         QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression type("\r\nContent-Type: ([^\r]*)\r\n");
    const qsizetype headEnd = wire.indexOf("\r\n\r\n");
    const QString text = QString::fromLatin1(wire.left(headEnd + 2));
    const auto m = head.match(text);
    if (headEnd < 0 || !m.hasMatch() || wire.size() - headEnd - 4 != m.captured(2).toLongLong())
        return {};
    return {m.captured(1).toInt(), wire.mid(headEnd + 4), type.match(text).captured(1).toLatin1(), {}};
}

// The value of the one sample "name{labels} value" or "name value" in an exposition text, NaN without one.
double sample(const QByteArray& text, const QString& series) {
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(series.toUtf8() + ' '))
            return line.mid(series.toUtf8().size() + 1).toDouble();
    return std::nan("");
}

QString scrapeJob(const QString& job, const QStringList& targets, const QString& extra = {}) {
    return "  - job_name: " + job + "\n" + extra + "    static_configs:\n      - targets: ['" +
           targets.join("', '") + "']\n";
}

QSet<QString> qiv2Names(const QString& text) {
    QSet<QString> names;
    for (auto it = QRegularExpression("\\b(qiv2_[a-z_]+)").globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

// Every PromQL expression of the dashboard's panels and variables, the variables replaced by "any".
QStringList dashboardExpressions() {
    const QJsonObject dashboard = QJsonDocument::fromJson(readAll(kDashboard)).object();
    QStringList found;
    for (const QJsonValue panel : dashboard["panels"].toArray())
        for (const QJsonValue t : panel["targets"].toArray())
            found << t["expr"].toString();
    for (QString& e : found)
        e.replace("$job", ".*").replace("$instance", ".*").replace("$host", ".*");
    return found;
}

} // namespace

class TestExporter : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir dir;
    QList<DovecotUser> users;
    std::unique_ptr<DovecotServer> dovecot;
    QTcpServer taken; // a port of 127.0.0.1 in use

    TMailAccount account(const DovecotUser& u, const QByteArray& password = {}) const {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = dovecot->startTlsPort();
        a.User = u.name;
        a.Password = password.isEmpty() ? u.password : QString::fromUtf8(password);
        a.SSL_Required = true;
        a.Timeout_Seconds = 10;
        return a;
    }

    // Every user; dave's password is wrong.
    QList<TMailAccount> allAccounts() const {
        QList<TMailAccount> accounts;
        for (const DovecotUser& u : users)
            accounts << account(u, u.name == "dave" ? "wrong-Secret" : QByteArray());
        return accounts;
    }

    QString accountsFile(const QList<TMailAccount>& accounts, const QString& name = "accounts.qiv",
                         int threshold = 50) {
        MailAccounts.Clear();
        TheSettings = TConfigData();
        TheSettings.OccupationThreshold = threshold;
        for (const TMailAccount& a : accounts)
            MailAccounts.Add(a);
        const QString path = dir.filePath(name);
        SaveAccountsToFile(path);
        return path;
    }

    // qiv2-cli serve with args does not start: exit status 1, nothing on stdout, problem on stderr.
    void refusedStart(const QStringList& args, const QString& problem) {
        QProcess p;
        p.start(QStringLiteral(QIV2_CLI), QStringList{"serve", "--accounts", accountsFile({})} + args);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.startsWith("qiv2-cli serve: ") && err.contains(problem), qPrintable(err));
        QVERIFY(p.readAllStandardOutput().isEmpty()); // never listened
    }

    // Used KiB of the user's quota as Dovecot itself counts it.
    qint64 dovecotUsedKiB(const QString& user) {
        QByteArray out;
        if (!dovecot->doveadm({"quota", "get", "-u", user}, {}, &out))
            return -1;
        for (const QByteArray& line : out.split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            const qsizetype at = words.indexOf("STORAGE");
            if (at >= 0 && at + 1 < words.size())
                return words[at + 1].toLongLong();
        }
        return -1;
    }

private slots:
    void initTestCase() {
        users = {{"alice", "alice-Secret1", "*:storage=1G", 2 * 1024 * 1024},
                 {"bob", "bob-Secret1", "*:storage=10M", 6 * 1024 * 1024},
                 {"carol", "carol-Secret1", "", 1024 * 1024},
                 {"dave", "dave-Secret1", "*:storage=100M", 0},
                 {"erin", "erin-Secret1", "*:storage=100M", 100 * 1024},
                 {"frank", "frank-Secret1", "*:storage=100M", 300 * 1024},
                 // A message limit nearly reached, and a full second quota root: Dovecot's own answers.
                 {"gina", "gina-Secret1", "*:storage=1G:messages=10", 10 * 1024, 9},
                 {"hank", "hank-Secret1", "*:storage=1G", 150 * 1024, 1, "*:storage=200K"}};
        dovecot = std::make_unique<DovecotServer>(users);
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        home.writeConfig("[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n");
    }

    // The whole road: Dovecot's figures through the exporter and Prometheus's scrapes to the query API; the
    // exposition text is one promtool has nothing to say about; the shipped rules and dashboard speak of
    // series the exporter has.
    void scrapedByPrometheus() {
        const QList<TMailAccount> accounts = allAccounts();
        Exporter exporter({"--accounts", accountsFile(accounts)});
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor([&] { return fetch(exporter.port(), "/-/ready").status == 200; }, 60000));

        const Answer metrics = fetch(exporter.port());
        QCOMPARE(metrics.status, 200);
        QCOMPARE(metrics.contentType, QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start("promtool", {"check", "metrics"});
        promtool.write(metrics.body);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        const QByteArray said = promtool.readAll();
        QVERIFY2(said.isEmpty() && promtool.exitCode() == 0, said.constData());
        QCOMPARE(sample(metrics.body, "qiv2_build_info{version=\"" QIV2_VERSION_STRING "\"}"), 1.0);

        const QSet<QString> exposed = qiv2Names(QString::fromUtf8(metrics.body));
        for (const QString& name : qiv2Names(QString::fromUtf8(readAll(kRules) + readAll(kDashboard))))
            QVERIFY2(exposed.contains(name), qPrintable(name + " is not among the exporter's series"));

        PrometheusServer prometheus(scrapeJob("qiv2", {exporter.target()}), {kRules});
        QVERIFY2(prometheus.start(), qPrintable(prometheus.errorString()));
        const QJsonArray success = prometheus.waitFor(
            "qiv2_quota_check_success", [&](const QJsonArray& r) { return r.size() == accounts.size(); });
        QCOMPARE(success.size(), accounts.size());
        const QHash<QString, double> limits{{"alice", 1024.0 * 1024 * 1024},
                                            {"bob", 10.0 * 1024 * 1024},
                                            {"carol", 0},
                                            {"erin", 100.0 * 1024 * 1024},
                                            {"frank", 100.0 * 1024 * 1024}};
        for (const DovecotUser& u : users) {
            const QString of = QStringLiteral("{job=\"qiv2\",user=\"%1\"}").arg(u.name);
            const bool ok = u.name != "dave";
            if (u.name == "gina" || u.name == "hank")
                continue; // below
            QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_check_success" + of)),
                     ok ? 1.0 : 0.0);
            if (!ok) {
                QVERIFY(prometheus.query("qiv2_quota_used_bytes" + of).isEmpty());
                continue;
            }
            // A user without a quota rule gets "No quota": nothing to report but success.
            const double used = u.quotaRule.isEmpty() ? 0 : double(dovecotUsedKiB(u.name)) * 1024;
            QVERIFY(used >= 0);
            QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_used_bytes" + of)), used);
            QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_limit_bytes" + of)),
                     limits.value(u.name));
        }
        // gina: 9 of 10 messages, the headline over a nearly empty 1 GB; counts, not bytes.
        const QString gina = QStringLiteral("{job=\"qiv2\",user=\"gina\"}");
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_used_messages" + gina)), 9.0);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_limit_messages" + gina)), 10.0);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_percent" + gina)), 90.0);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_used_ratio" + gina)), 0.9);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_limit_bytes" + gina)),
                 1024.0 * 1024 * 1024);
        // hank: two roots, each its own series; the domain root's 200 KiB is the headline.
        const QString hankDomain = QStringLiteral("{job=\"qiv2\",user=\"hank\",root=\"Domain quota\"}");
        QCOMPARE(prometheus.query("qiv2_quota_limit_bytes{user=\"hank\"}").size(), 2);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_quota_limit_bytes" + hankDomain)),
                 200.0 * 1024);
        const double hankPercent =
            PrometheusServer::value(prometheus.query("qiv2_quota_percent{job=\"qiv2\",user=\"hank\"}"));
        QVERIFY2(hankPercent >= 70 && hankPercent <= 85, qPrintable(QString::number(hankPercent)));
        QCOMPARE(PrometheusServer::value(prometheus.query(
                     "qiv2_quota_limit_bytes{job=\"qiv2\",user=\"hank\",root=\"User quota\"}")),
                 1024.0 * 1024 * 1024);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_accounts")), 8.0);
        QCOMPARE(PrometheusServer::value(prometheus.query("qiv2_accounts_file_ok")), 1.0);

        // bob is at 60 % of his storage, gina at 90 % of her messages, hank at 75 % of his domain's root, all
        // over the file's threshold of 50: the shipped rule fires on the real labels.
        const QJsonArray alerts =
            prometheus.waitFor("ALERTS{alertname=\"Qiv2MailboxOverThreshold\",alertstate=\"firing\"}",
                               [](const QJsonArray& r) { return r.size() >= 3; });
        QStringList alerted;
        for (const QJsonValue& alert : alerts)
            alerted << alert["metric"]["user"].toString();
        alerted.sort();
        QCOMPARE(alerted, (QStringList{"bob", "gina", "hank"}));

        const QStringList expressions = dashboardExpressions();
        QVERIFY(expressions.size() > 10);
        for (const QString& e : expressions) {
            QString error;
            prometheus.query(e, &error);
            QVERIFY2(error.isEmpty(), qPrintable(e + ": " + error));
        }
    }

    // Two exporters on one accounts file: every mailbox is checked and counted by exactly one of them.
    void twoShards() {
        const QList<TMailAccount> accounts = allAccounts();
        const QString file = accountsFile(accounts);
        Exporter first({"--accounts", file, "--shard", "0/2", "--no-history"});
        Exporter second({"--accounts", file, "--shard", "1/2", "--no-history"});
        QVERIFY(first.port() && second.port());
        PrometheusServer prometheus(scrapeJob("qiv2", {first.target(), second.target()}));
        QVERIFY2(prometheus.start(), qPrintable(prometheus.errorString()));
        const QJsonArray all =
            prometheus.waitFor("count(qiv2_quota_check_success)", [&](const QJsonArray& r) {
                return PrometheusServer::value(r) == accounts.size();
            });
        QCOMPARE(PrometheusServer::value(all), double(accounts.size()));
        // The servers' ports change from run to run, and with them the split: one shard may have no account,
        // and its exporter may not have been scraped yet when the other's answer made the count whole.
        const QJsonArray both = prometheus.waitFor(
            "count(qiv2_accounts)", [](const QJsonArray& r) { return PrometheusServer::value(r) == 2; });
        QCOMPARE(PrometheusServer::value(both), 2.0);
        QCOMPARE(PrometheusServer::value(
                     prometheus.query("max(count by (host, port, user) (qiv2_quota_check_success))")),
                 1.0);
        QCOMPARE(PrometheusServer::value(prometheus.query("sum(qiv2_accounts)")), double(accounts.size()));
        int inFirst = 0;
        for (const TMailAccount& a : accounts)
            inFirst += AccountShard(a, 2) == 0 ? 1 : 0;
        QCOMPARE(
            PrometheusServer::value(prometheus.query("qiv2_accounts{instance=\"" + first.target() + "\"}")),
            double(inFirst));
        for (const QJsonValue r : prometheus.query("qiv2_quota_check_success")) {
            TMailAccount a;
            a.Host = r["metric"]["host"].toString();
            a.Port = r["metric"]["port"].toString().toInt();
            a.User = r["metric"]["user"].toString();
            QCOMPARE(r["metric"]["instance"].toString(),
                     AccountShard(a, 2) == 0 ? first.target() : second.target());
        }
    }

    // TLS and basic authentication from the web configuration: Prometheus with the right password scrapes,
    // with a wrong one it gets 401 (up 0); so does any client without the password; plain HTTP gets nothing.
    void tlsAndBasicAuth() {
        const QString web = dir.filePath("web.yml");
        writeBytes(web, "tls_server_config:\n  cert_file: " + dovecot->pki().serverCertPath().toUtf8() +
                            "\n  key_file: " + dovecot->pki().serverKeyPath().toUtf8() +
                            "\nbasic_auth_users:\n  prometheus: " + bcryptHash("scrape-Secret1") + "\n");
        Exporter exporter(
            {"--accounts", accountsFile({account(users[0])}), "--web-config", web, "--no-history"});
        QVERIFY(exporter.port());
        const QString ca = dovecot->caCertPath();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return fetch(exporter.port(), {"/-/ready", "prometheus", "scrape-Secret1", ca}).status == 200;
            },
            60000));

        const Answer right = fetch(exporter.port(), {"/metrics", "prometheus", "scrape-Secret1", ca});
        QCOMPARE(right.status, 200);
        QVERIFY(right.body.contains("qiv2_quota_check_success{host=\"127.0.0.1\""));
        for (const Request& refused : {Request{"/metrics", "prometheus", "scrape-Secret2", ca},
                                       Request{"/metrics", "grafana", "scrape-Secret1", ca},
                                       Request{"/-/healthy", {}, {}, ca}, Request{"/nothing", {}, {}, ca}}) {
            const Answer a = fetch(exporter.port(), refused);
            QCOMPARE(a.status, 401);
            QCOMPARE(a.authenticate, QByteArray("Basic realm=\"qiv2\", charset=\"UTF-8\""));
            QVERIFY(!a.body.contains("qiv2_"));
        }
        QVERIFY(!exchange(exporter.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").contains("qiv2_"));
        // A TLS client that resets its connection while the answer goes out must not end the exporter by
        // SIGPIPE (OpenSSL writes without MSG_NOSIGNAL): the signal is ignored (SigIgn, bit 13).
        const QByteArray status =
            readAll(QStringLiteral("/proc/%1/status").arg(exporter.process().processId()));
        const qsizetype at = status.indexOf("SigIgn:\t");
        QVERIFY(at >= 0);
        QVERIFY(status.mid(at + 8, 16).toULongLong(nullptr, 16) & (1ULL << (SIGPIPE - 1)));

        const QString tls = "    scheme: https\n    tls_config:\n      ca_file: " + ca + "\n";
        PrometheusServer prometheus(
            scrapeJob("qiv2", {exporter.target()},
                      tls + "    basic_auth:\n      username: prometheus\n      password: scrape-Secret1\n") +
            scrapeJob("wrong", {exporter.target()},
                      tls + "    basic_auth:\n      username: prometheus\n      password: scrape-Secret2\n"));
        QVERIFY2(prometheus.start(), qPrintable(prometheus.errorString()));
        QCOMPARE(PrometheusServer::value(
                     prometheus.waitFor("qiv2_quota_check_success{job=\"qiv2\",user=\"alice\"}",
                                        [](const QJsonArray& r) { return r.size() == 1; })),
                 1.0);
        QCOMPARE(PrometheusServer::value(prometheus.waitFor(
                     "up{job=\"wrong\"}", [](const QJsonArray& r) { return r.size() == 1; })),
                 0.0);
        QVERIFY(prometheus.query("qiv2_accounts{job=\"wrong\"}").isEmpty());
    }

    // A web configuration that cannot be used stops the start, before anything listens.
    void webConfigRefused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("problem");
        QTest::newRow("a key of the full format") << QByteArray("tls_server_config:\n  min_version: TLS13\n")
                                                  << "tls_server_config.min_version is not supported";
        QTest::newRow("no certificate file")
            << QByteArray("tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n")
            << "Cannot use the certificate " + dir.filePath("missing.crt");
        QTest::newRow("the key of another certificate")
            << "tls_server_config:\n  cert_file: " + dovecot->pki().serverCertPath().toUtf8() +
                   "\n  key_file: " + dovecot->pki().wrongNameKeyPath().toUtf8() + "\n"
            << "The private key " + dovecot->pki().wrongNameKeyPath() + " does not belong to the certificate";
    }
    void webConfigRefused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, problem);
        const QString web = dir.filePath("web.yml");
        writeBytes(web, text);
        refusedStart({"--listen", "127.0.0.1:0", "--web-config", web}, problem);
    }

    // An address that cannot be had stops the start, saying why: a host that does not resolve is named.
    void listenRefused_data() {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("problem");
        if (!taken.isListening())
            QVERIFY(taken.listen(QHostAddress::LocalHost));
        QTest::newRow("a host that does not resolve") << "no-such-host.invalid:9723"
                                                      << "Cannot listen on no-such-host.invalid:9723: the "
                                                         "host no-such-host.invalid cannot be resolved (";
        const QString inUse = "127.0.0.1:" + QString::number(taken.serverPort());
        QTest::newRow("a port in use") << inUse << "Cannot listen on " + inUse + ": Address already in use";
        QTest::newRow("an address of another machine")
            << "[2001:db8::1]:9723"
            << "Cannot listen on [2001:db8::1]:9723: Cannot assign requested address";
    }
    void listenRefused() {
        QFETCH(QString, listen);
        QFETCH(QString, problem);
        refusedStart({"--listen", listen}, problem);
    }

    // /metrics never waits for a check: before the first round ends it has the exporter's own series and
    // /-/ready says 503. Paths and methods other than the three GETs are refused.
    void endpoints() {
        const auto silent = FakeImapServer::silent();
        QVERIFY(silent);
        TMailAccount waiting = account(users[0]);
        waiting.Port = silent->port();
        waiting.SSL_Required = false;
        waiting.Timeout_Seconds = 60;
        Exporter exporter({"--accounts", accountsFile({waiting}), "--no-history"});
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor([&] { return silent->connectionCount() > 0; }, 30000));

        const Answer early = fetch(exporter.port());
        QCOMPARE(early.status, 200);
        QCOMPARE(sample(early.body, "qiv2_accounts"), 1.0);
        QVERIFY(!early.body.contains("qiv2_quota_check_success{"));
        QVERIFY(std::isnan(sample(early.body, "qiv2_last_round_timestamp_seconds")));
        QCOMPARE(fetch(exporter.port(), "/-/ready").status, 503);
        QCOMPARE(fetch(exporter.port(), "/-/healthy").status, 200);
        QCOMPARE(fetch(exporter.port(), "/metrics?format=x").status, 200);
        for (const char* path : {"/", "/metrics/", "/metricsx", "/-/reload", "/favicon.ico"})
            QCOMPARE(fetch(exporter.port(), QString::fromLatin1(path)).status, 404);
        for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS"}) {
            const QByteArray answer =
                exchange(exporter.port(), QByteArray(method) + " /metrics HTTP/1.1\r\nHost: x\r\n"
                                                               "Content-Length: 1000000000\r\n\r\n");
            QVERIFY2(answer.startsWith("HTTP/1.1 405 "), method);
            QVERIFY(answer.contains("\r\nAllow: GET\r\n"));
        }
    }

    // Slow and oversized requests cost the exporter nothing lasting: more dripping clients than it has
    // threads are each cut off and a scrape among them is answered; a request larger than a scrape's never
    // is.
    void boundedRequests() {
        Exporter exporter({"--accounts", accountsFile({}), "--no-history"});
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor([&] { return fetch(exporter.port(), "/-/ready").status == 200; }, 30000));

        // A header byte every 300 ms, for as long as the server lets them.
        constexpr int kDrips = 12;
        std::vector<int> drips;
        for (int i = 0; i < kDrips; ++i) {
            const int fd = connectToLoopback(exporter.port());
            QVERIFY(fd >= 0);
            ::send(fd, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
            drips.push_back(fd);
        }
        std::atomic<int> cutOff = 0;
        std::atomic<bool> done = false;
        std::thread dripper([&] {
            std::vector<bool> open(drips.size(), true);
            while (!done && cutOff < kDrips) {
                for (size_t i = 0; i < drips.size(); ++i) {
                    if (!open[i])
                        continue;
                    char byte = 0;
                    const ssize_t got = ::recv(drips[i], &byte, 1, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        ::send(drips[i], "x", 1, MSG_NOSIGNAL) < 0) {
                        open[i] = false;
                        ++cutOff;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        const Answer scrape = fetch(exporter.port());
        const bool allCut = QTest::qWaitFor([&] { return cutOff == kDrips; }, 30000);
        done = true;
        dripper.join();
        for (const int fd : drips)
            ::close(fd);
        QCOMPARE(scrape.status, 200);
        QVERIFY2(allCut, qPrintable(QString::number(cutOff) + " of the dripping clients cut off"));

        const QByteArray big =
            "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(20000, 'a') + "\r\n\r\n";
        QByteArray many = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 400; ++i)
            many += "X-Header-" + QByteArray::number(i) + ": value\r\n";
        many += "\r\n";
        for (const QByteArray& request : {big, many})
            QVERIFY(!exchange(exporter.port(), request).contains("200 OK"));
        QCOMPARE(fetch(exporter.port()).status, 200); // and it still serves
    }

    // Idle clients that connect, send nothing and connect again as soon as they are dropped cannot keep a
    // scrape out: Prometheus scraping all along finds the exporter up every time, and a scrape is answered.
    // More of them than the exporter keeps open push out one another, never the scrape.
    void idleCrowd_data() {
        QTest::addColumn<int>("clients");
        QTest::newRow("40") << 40;
        QTest::newRow("more than the exporter keeps open") << int(TConnectionLoop::kMaxConnections) + 40;
    }
    void idleCrowd() {
        QFETCH(int, clients);
        Exporter exporter({"--accounts", accountsFile({}), "--no-history"});
        QVERIFY(exporter.port());
        const IdleCrowd crowd(exporter.port(), clients, 100);
        QVERIFY(QTest::qWaitFor([&] { return crowd.connects() >= clients; }, 30000));
        PrometheusServer prometheus(scrapeJob("qiv2", {exporter.target()}));
        QVERIFY2(prometheus.start(), qPrintable(prometheus.errorString()));
        const QJsonArray scrapes =
            prometheus.waitFor("count_over_time(up{job=\"qiv2\"}[1h])",
                               [](const QJsonArray& r) { return PrometheusServer::value(r) >= 5; });
        QVERIFY(PrometheusServer::value(scrapes) >= 5);
        QCOMPARE(PrometheusServer::value(prometheus.query("min_over_time(up{job=\"qiv2\"}[1h])")), 1.0);
        const Answer scrape = fetch(exporter.port());
        QCOMPARE(scrape.status, 200);
        QVERIFY(scrape.body.contains("qiv2_accounts 0\n"));
        if (clients > int(TConnectionLoop::kMaxConnections))
            QVERIFY(crowd.dropped() >= clients - int(TConnectionLoop::kMaxConnections));
    }

    // Clients that send a scrape's request and never read the answer (more than the sockets' buffers hold)
    // keep no scrape waiting: more of them than the exporter has threads, and another scrape is answered
    // whole while each of them still has its connection, as each finds when it reads at last.
    void clientsNotReading() {
        // Checks refused at once; each account's user name of 20 000 characters in its three series make
        // /metrics 9 MB, more than a socket takes in when nobody reads it (about 4 MB here).
        const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // bound, never listening
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(refusing, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        QList<TMailAccount> accounts;
        for (int i = 0; i < 150; ++i) {
            TMailAccount a = account(users[0]);
            a.Port = ntohs(address.sin_port);
            a.SSL_Required = false;
            a.User = QString(20000, 'u') + QString::number(i);
            accounts << a;
        }
        Exporter exporter({"--accounts", accountsFile(accounts, "large.qiv"), "--no-history"});
        ::close(refusing);
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor([&] { return fetch(exporter.port(), "/-/ready").status == 200; }, 60000));
        const Answer whole = fetch(exporter.port());
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body.size() > 8'000'000);

        std::vector<int> notReading;
        for (int i = 0; i <= TConnectionLoop::kThreads; ++i) {
            notReading.push_back(connectToLoopback(exporter.port()));
            QVERIFY(notReading.back() >= 0);
            ::send(notReading.back(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 34, MSG_NOSIGNAL);
        }
        const bool answering = QTest::qWaitFor(
            [&] {
                return std::all_of(notReading.begin(), notReading.end(), [](int fd) {
                    int waiting = 0;
                    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
                });
            },
            30000);
        const Answer scrape = fetch(exporter.port());
        QList<int> cutShort;
        const QList<QByteArray> late = readToEnd(notReading);
        for (qsizetype i = 0; i < late.size(); ++i)
            if (parsed(late[i]).body != whole.body)
                cutShort << int(i);
        for (const int fd : notReading)
            ::close(fd);
        QVERIFY(answering);
        QCOMPARE(scrape.status, 200);
        QCOMPARE(scrape.body.size(), whole.body.size());
        QCOMPARE(cutShort, QList<int>());
    }

    // Wrong passwords from one address cost a bcrypt each only a few times: then the address gets 429
    // (Retry-After, no password checked) while another one still gets in with the right password.
    void failedLoginsLimited() {
        const QString web = dir.filePath("web.yml");
        writeBytes(web, "basic_auth_users:\n  prometheus: " + bcryptHash("scrape-Secret1") + "\n");
        const LogTail log;
        Exporter exporter({"--accounts", accountsFile({}), "--web-config", web, "--no-history"});
        QVERIFY(exporter.port());
        const auto scrapeWith = [](const QByteArray& password) {
            return "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                   ("prometheus:" + password).toBase64() + "\r\n\r\n";
        };
        // The bucket holds kBurst attempts and fills again by one a second: far slower than these come.
        int refused = 0;
        QByteArray limited;
        while (limited.isEmpty() && refused < 100) {
            const QByteArray answer = exchange(exporter.port(), scrapeWith("scrape-Secret2"));
            if (answer.startsWith("HTTP/1.1 429 "))
                limited = answer;
            else if (answer.startsWith("HTTP/1.1 401 "))
                ++refused;
            else
                QFAIL(answer.left(200).constData());
        }
        QVERIFY2(!limited.isEmpty(), "never limited");
        QVERIFY(refused >= TFailedLoginLimit::kBurst);
        QVERIFY(limited.contains("\r\nRetry-After: 1\r\n"));
        QVERIFY(!limited.contains("qiv2_"));
        QVERIFY(log.has("WARN Too many failed logins from 127.0.0.1: its requests get 429 without a password "
                        "check (5 at once, then 1 a second)"));
        const Answer other =
            parsed(exchange(exporter.port(), scrapeWith("scrape-Secret1"), 20000, "127.0.0.2"));
        QCOMPARE(other.status, 200);
        QVERIFY(other.body.contains("qiv2_accounts 0\n"));
    }

    // Range is ignored: a list of overlapping ranges gets the whole body once (not a multipart answer many
    // times its size), and so does a range of any other form.
    void rangeIgnored() {
        Exporter exporter({"--accounts", accountsFile({}), "--no-history"});
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor([&] { return fetch(exporter.port(), "/-/ready").status == 200; }, 30000));
        const Answer whole = fetch(exporter.port());
        QCOMPARE(whole.status, 200);
        QByteArray overlapping = "bytes=0-68000";
        for (int i = 1; i < 480; ++i)
            overlapping += "," + QByteArray::number(i) + "-" + QByteArray::number(68000 + i);
        for (const QByteArray& range : {overlapping, QByteArray("bytes=100-200"), QByteArray("bytes=-1"),
                                        QByteArray("items=1-2"), QByteArray("bytes=x")}) {
            for (const char* name : {"Range", "range"}) {
                const QByteArray wire =
                    exchange(exporter.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n" + QByteArray(name) +
                                                  ": " + range + "\r\nAccept: */*\r\n\r\n");
                const Answer a = parsed(wire);
                QVERIFY2(a.status == 200, wire.left(200).constData());
                QCOMPARE(a.contentType, whole.contentType);
                QCOMPARE(a.body, whole.body);
            }
        }
    }

    // The file is read again when it changes: a changed set is checked at once; a file that cannot be used
    // keeps the last good set and says so; SIGHUP reads it again whatever it looks like.
    void reloadOnChange() {
        const QString file = accountsFile({account(users[0])}, "reload.qiv");
        Exporter exporter({"--accounts", file, "--no-history"});
        QVERIFY(exporter.port());
        const auto metricsWith = [&](const QString& series, double value) {
            return QTest::qWaitFor([&] { return sample(fetch(exporter.port()).body, series) == value; },
                                   60000);
        };
        const QString bob =
            QStringLiteral("qiv2_quota_check_success{host=\"127.0.0.1\",port=\"%1\",user=\"bob\"}")
                .arg(dovecot->startTlsPort());
        QVERIFY(metricsWith("qiv2_accounts", 1));

        const LogTail log;
        accountsFile({account(users[0]), account(users[1])}, "reload.qiv");
        QVERIFY(metricsWith(bob, 1));
        QCOMPARE(sample(fetch(exporter.port()).body, "qiv2_accounts"), 2.0);
        QVERIFY(log.has(
            "INFO Accounts file reloaded: 2 accounts, 2 checked here; a round starts for the changed set"));

        writeBytes(file, "{\"Accounts\": [");
        QVERIFY(metricsWith("qiv2_accounts_file_ok", 0));
        QVERIFY(log.text().contains(QRegularExpression(
            "\\[ERROR\\] \\[TID:\\d+\\] Accounts file " + QRegularExpression::escape(file) +
            " cannot be used \\(.+\\); keeping the last good set of 2 accounts\\r\\n")));
        const QByteArray kept = fetch(exporter.port()).body;
        QCOMPARE(sample(kept, "qiv2_accounts"), 2.0);
        QCOMPARE(sample(kept, bob), 1.0);

        accountsFile({account(users[0]), account(users[1])}, "reload.qiv");
        QVERIFY(metricsWith("qiv2_accounts_file_ok", 1));
        // The figure is out before the reading's log line: the line of this reading first, then SIGHUP's.
        const QString sameSet = QStringLiteral(
            "Accounts file reloaded: 2 accounts, 2 checked here; the accounts checked are the same");
        QVERIFY(QTest::qWaitFor([&] { return log.text().count(sameSet) >= 1; }, 30000));
        const qsizetype same = log.text().count(sameSet);
        ::kill(pid_t(exporter.process().processId()), SIGHUP);
        QVERIFY(QTest::qWaitFor([&] { return log.text().count(sameSet) == same + 1; }, 30000));
        QCOMPARE(exporter.process().state(), QProcess::Running);
    }

    // SIGTERM during a round: the exporter ends at once with status 0, whether its check waits for a
    // server's answer (cancelled) or for a TCP connect that would take its whole time limit (not waited for).
    void stopDuringRound_data() {
        QTest::addColumn<bool>("duringConnect");
        QTest::newRow("during LOGIN") << false;
        QTest::newRow("during the TCP connect") << true;
    }
    void stopDuringRound() {
        QFETCH(bool, duringConnect);
        std::atomic<bool> loginArrived = false;
        FakeImapServer dripping(FakeImapServer::Mode::Plain, FakeImapServer::stallingAtLogin(&loginArrived));
        QVERIFY(dripping.listen());
        const FullBacklog unanswered;
        QVERIFY(unanswered.port() != 0);
        TMailAccount a = account(users[0]);
        a.Port = duringConnect ? unanswered.port() : dripping.port();
        a.SSL_Required = false;
        a.Timeout_Seconds = 60;

        const LogTail log;
        Exporter exporter({"--accounts", accountsFile({a}), "--no-history"});
        QVERIFY(exporter.port());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return duringConnect ? log.has("INFO >>> Attempting to connect...") : loginArrived.load();
            },
            30000));
        QElapsedTimer stopping;
        stopping.start();
        ::kill(pid_t(exporter.process().processId()), SIGTERM);
        QVERIFY2(exporter.process().waitForFinished(20000), "still running after a stop");
        qInfo("ended %lld ms after SIGTERM", stopping.elapsed());
        QCOMPARE(exporter.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(exporter.process().exitCode(), 0);
        QVERIFY(log.has("INFO Exporter stopped by signal 15: the round under way is cancelled"));
        if (duringConnect)
            QVERIFY(log.has("WARN A check still waits for its server; the exporter ends without it"));
        else
            QVERIFY(log.has("WARN Operation cancelled during login"));
    }
};

QTEST_GUILESS_MAIN(TestExporter)
#include "tst_exporter.moc"
