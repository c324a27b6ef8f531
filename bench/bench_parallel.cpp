// qiv2-cli check --jobs 8 against --jobs 1 where the network, not the CPU, takes the time: 24 accounts on
// 6 hosts (127.0.0.2 to .7), each host a relay in front of the test Dovecot (STARTTLS) that holds back
// everything the server sends by 50 ms. Then one account alone, with the default number of jobs and with
// one. Whole processes; runs alternate; figures are medians.
//
//   bench_parallel QIV2_CLI [RUNS]
#include "BenchUtil.h"
#include "DovecotServer.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kHosts = 6;
constexpr int kAccountsPerHost = 4;
constexpr int kDelayMs = 50;

// Forwards each connection to 127.0.0.1:target; what the server sends reaches the client kDelayMs later,
// in order. Runs on a thread of its own.
class DelayRelay {
public:
    explicit DelayRelay(quint16 target) : m_target(target) {
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    ~DelayRelay() {
        QMetaObject::invokeMethod(
            &m_context, [this] { qDeleteAll(m_context.children()); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // A listening port on address, 0 when it cannot be had.
    quint16 listen(const QHostAddress& address) {
        quint16 port = 0;
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                auto* server = new QTcpServer(&m_context);
                QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
                    while (QTcpSocket* client = server->nextPendingConnection())
                        relay(client);
                });
                port = server->listen(address, 0) ? server->serverPort() : 0;
            },
            Qt::BlockingQueuedConnection);
        return port;
    }

private:
    void relay(QTcpSocket* client) {
        auto* upstream = new QTcpSocket(client);
        QObject::connect(client, &QTcpSocket::readyRead, upstream,
                         [client, upstream] { upstream->write(client->readAll()); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] {
            const QByteArray data = upstream->readAll();
            QTimer::singleShot(kDelayMs, Qt::PreciseTimer, client, [client, data] { client->write(data); });
        });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] {
            QTimer::singleShot(kDelayMs, Qt::PreciseTimer, client,
                               [client] { client->disconnectFromHost(); });
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
        upstream->connectToHost(QHostAddress::LocalHost, m_target); // writes before the connect are kept
    }

    quint16 m_target;
    QThread m_thread;
    QObject m_context;
};

double wallMs(const QString& cli, const QString& accounts, const QString& jobs) {
    return spawnMeasured({cli, "check", "--accounts", accounts, "--format", "json", "--jobs", jobs}).wallMs;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_parallel QIV2_CLI [RUNS]\n");
        return 2;
    }
    const QString cli = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? atoi(argv[2]) : 7;
    benchHome();

    QList<DovecotUser> users;
    for (int u = 0; u < kAccountsPerHost; ++u)
        users << DovecotUser{QStringLiteral("user%1").arg(u), QStringLiteral("bench-Secret%1").arg(u),
                             "*:storage=1G", 1024 * 1024};
    DovecotServer dovecot(users);
    if (!dovecot.start()) {
        std::fprintf(stderr, "cannot start Dovecot: %s\n", qPrintable(dovecot.errorString()));
        return 1;
    }
    trustTestCa(dovecot.caCertPath());

    DelayRelay relay(dovecot.startTlsPort());
    QList<QPair<QString, quint16>> hosts;
    for (int h = 0; h < kHosts; ++h) {
        const QString host = QStringLiteral("127.0.0.%1").arg(2 + h);
        const quint16 port = relay.listen(QHostAddress(host));
        if (!port) {
            std::fprintf(stderr, "cannot listen on %s\n", qPrintable(host));
            return 1;
        }
        hosts << qMakePair(host, port);
    }
    // Hosts in turn through the file, as a list that grew over time would have them.
    QList<TMailAccount> accounts;
    for (int u = 0; u < kAccountsPerHost; ++u) {
        for (const auto& [host, port] : hosts) {
            TMailAccount a;
            a.Host = host;
            a.Port = port;
            a.User = users[u].name;
            a.Password = users[u].password;
            a.SSL_Required = true;
            a.Timeout_Seconds = 10;
            accounts << a;
        }
    }
    const QString all = saveBenchAccounts("all.qiv", accounts);
    const QString one = saveBenchAccounts("one.qiv", {accounts.first()});

    // Every check must succeed, or the figures mean nothing.
    const Run probe = spawnMeasured({cli, "check", "--accounts", all, "--format", "json"});
    if (probe.out.contains("\"error\":\"")) {
        std::fprintf(stderr, "a check failed: %s\n", probe.out.constData());
        return 1;
    }

    std::vector<double> parallel, serial;
    for (int i = 0; i < runs; ++i) {
        parallel.push_back(wallMs(cli, all, "8"));
        serial.push_back(wallMs(cli, all, "1"));
    }
    std::vector<double> oneDefault, oneSerial;
    for (int i = 0; i < 3 * runs; ++i) {
        oneDefault.push_back(wallMs(cli, one, "8"));
        oneSerial.push_back(wallMs(cli, one, "1"));
    }
    const double p = medianOf(parallel), s = medianOf(serial);
    const double od = medianOf(oneDefault), os = medianOf(oneSerial);
    std::printf(
        "%d accounts on %d hosts, %d ms added to every answer; whole processes, alternating, medians\n",
        int(accounts.size()), kHosts, kDelayMs);
    std::printf("--jobs 8: %8.1f ms   --jobs 1: %8.1f ms   ratio %.3f (target <= 0.30)   (%d runs each)\n", p,
                s, p / s, runs);
    std::printf("one account, --jobs 8: %7.1f ms   --jobs 1: %7.1f ms   ratio %.3f (target <= 1.05)   (%d "
                "runs each)\n",
                od, os, od / os, 3 * runs);
    return 0;
}
