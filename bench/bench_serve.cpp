// qiv2-cli serve at scale: 10 000 accounts spread over 20 scripted IMAP servers (127.0.0.2 to .21, plain,
// each answer held back by 1 to 10 ms, the slowest on .21), one round with --jobs 16. Reports the
// exporter's resident memory after the round, the time of a scrape of the 10 000 accounts' metrics, and the
// round's time against the slowest server's chain of checks: the sum of its checks' durations in that round,
// and the time a round of its accounts alone takes. Then the exporter under attack: the scrapes again while
// idle clients (40, and more than it keeps open) connect again as soon as they are dropped; and its CPU
// while one address sends 20 wrong passwords a second (bcrypt cost 10). OLDER_CLI adds the attacks'
// figures of an older qiv2-cli.
//
//   bench_serve QIV2_CLI [SCRAPES [OLDER_CLI]]
#include "BcryptHash.h"
#include "BenchUtil.h"
#include "IdleCrowd.h"
#include "cli/ConnectionLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kServers = 20;
constexpr int kAccounts = 10000;
constexpr int kJobs = 16;

// A scripted IMAP server on one address: one connection at a time (the exporter never checks one host twice
// at once), every answer sent delayUs after the command came.
class ScriptedServer {
public:
    ScriptedServer(const QString& address, int delayUs) : m_delayUs(delayUs) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
            ::listen(m_listener, 64) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void answer(int fd, const QByteArray& text) {
        std::this_thread::sleep_for(std::chrono::microseconds(m_delayUs));
        ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL);
    }

    void serve() {
        while (!m_stop) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
            answer(fd, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN QUOTA] Bench IMAP ready\r\n");
            QByteArray pending;
            bool open = true;
            while (open && !m_stop) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                pending.append(buffer, n);
                for (qsizetype end = pending.indexOf("\r\n"); end >= 0; end = pending.indexOf("\r\n")) {
                    const QList<QByteArray> words = pending.left(end).split(' ');
                    pending.remove(0, end + 2);
                    const QByteArray tag = words.value(0);
                    const QByteArray command = words.value(1).toUpper();
                    if (command == "LOGIN") {
                        answer(fd, tag + " OK LOGIN completed\r\n");
                    } else if (command == "GETQUOTAROOT") {
                        answer(fd, "* QUOTAROOT INBOX \"\"\r\n* QUOTA \"\" (STORAGE " +
                                       QByteArray::number(100 + (m_checks++ % 900)) + " 1000)\r\n" + tag +
                                       " OK Getquotaroot completed\r\n");
                    } else if (command == "LOGOUT") {
                        answer(fd, "* BYE\r\n" + tag + " OK Logout completed\r\n");
                        open = false;
                        break;
                    } else if (command == "CAPABILITY") {
                        answer(fd, "* CAPABILITY IMAP4rev1 AUTH=PLAIN QUOTA\r\n" + tag + " OK\r\n");
                    } else {
                        answer(fd, tag + " OK\r\n");
                    }
                }
            }
            ::close(fd);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    int m_delayUs;
    std::atomic<bool> m_stop = false;
    int m_checks = 0;
    std::thread m_thread;
};

// qiv2-cli serve until its first round has ended; then its figures.
class Serve {
public:
    Serve(const QString& cli, const QString& accounts, const QStringList& more = {}) {
        m_process.start(cli, QStringList{"serve", "--accounts", accounts, "--listen", "127.0.0.1:0", "--jobs",
                                         QString::number(kJobs), "--interval", "1440"} +
                                 more);
        static const QRegularExpression listening("Listening on http://127\\.0\\.0\\.1:(\\d+)/metrics\n");
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000 && m_port == 0 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            out += m_process.readAllStandardOutput();
            if (const auto m = listening.match(QString::fromUtf8(out)); m.hasMatch())
                m_port = m.captured(1).toInt();
        }
        if (!m_port)
            qFatal("qiv2-cli serve did not start: %s", m_process.readAllStandardError().constData());
    }
    ~Serve() {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(10000);
    }

    // Waits for the first round's end; /-/ready says so.
    void waitForRound() {
        httplib::Client client("127.0.0.1", m_port);
        for (;;) {
            const auto res = client.Get("/-/ready");
            if (res && res->status == 200)
                return;
            if (m_process.state() == QProcess::NotRunning)
                qFatal("qiv2-cli serve ended");
            QThread::msleep(200);
        }
    }
    QByteArray metrics(double* ms = nullptr, int timeoutS = 60) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(timeoutS);
        client.set_read_timeout(timeoutS);
        QElapsedTimer t;
        t.start();
        const auto res = client.Get("/metrics");
        if (ms)
            *ms = t.nsecsElapsed() / 1e6;
        return res && res->status == 200 ? QByteArray::fromStdString(res->body) : QByteArray();
    }
    // "VmRSS" or "VmHWM" of /proc/PID/status, in KiB.
    long memoryKiB(const char* field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(QByteArray(field) + ':'))
                return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLong();
        return -1;
    }
    // User and system CPU time of the exporter so far, in seconds.
    double cpuSeconds() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // The fields after the command's closing parenthesis: state is the 3rd of the line, utime the 14th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

struct Scrapes {
    std::vector<double> ms; // of those answered whole
    int failed = 0;
};

// count scrapes of the exporter, each given at most 10 s (Prometheus's default scrape time-out).
Scrapes scrapeTimes(Serve& serve, int count, qsizetype bytes) {
    Scrapes result;
    for (int i = 0; i < count; ++i) {
        double ms = 0;
        if (serve.metrics(&ms, 10).size() == bytes)
            result.ms.push_back(ms);
        else
            ++result.failed;
    }
    return result;
}

void printScrapes(const char* what, const Scrapes& s, int reconnects) {
    if (s.ms.empty())
        std::printf("  %s: every scrape failed (%d), %d connections of the crowd\n", what, s.failed,
                    reconnects);
    else
        std::printf("  %s: median %.1f ms, slowest %.1f ms, %d of %d failed; %d connections of the crowd\n",
                    what, medianOf(s.ms), *std::max_element(s.ms.begin(), s.ms.end()), s.failed,
                    int(s.ms.size()) + s.failed, reconnects);
}

// The exporter's CPU, in percent of one core, while one address sends 20 requests a second with a wrong
// password for seconds; and how many of them were refused before a password check (429).
struct Guessing {
    double cpuPercent = 0;
    int limited = 0;
    int total = 0;
};

Guessing wrongPasswords(const QString& cli, const QString& accounts, int seconds) {
    const QByteArray hash = bcryptHash("scrape-Secret1", 10);
    QTemporaryDir dir;
    const QString web = dir.filePath("web.yml");
    QFile file(web);
    if (!file.open(QIODevice::WriteOnly) || file.write("basic_auth_users:\n  prometheus: " + hash + "\n") < 0)
        qFatal("cannot write %s", qPrintable(web));
    file.close();
    Serve serve(cli, accounts, {"--web-config", web, "--no-history"});
    // Four clients, each one request every 200 ms: 20 a second, also while bcrypt keeps an answer waiting.
    std::atomic<int> limited = 0;
    std::atomic<int> total = 0;
    const double cpuBefore = serve.cpuSeconds();
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", serve.port());
            client.set_basic_auth("prometheus", "scrape-Secret2");
            for (int i = 0; i < 5 * seconds; ++i) {
                if (const qint64 early = i * 200 + c * 50 - t.elapsed(); early > 0)
                    QThread::msleep(quint64(early));
                const auto res = client.Get("/metrics");
                ++total;
                if (res && res->status == 429)
                    ++limited;
            }
        });
    for (std::thread& c : clients)
        c.join();
    return {100 * (serve.cpuSeconds() - cpuBefore) / (t.elapsed() / 1000.0), limited, total};
}

// The attacks on the exporter of cli: scrapes among idle crowds, and its CPU under wrong passwords.
void attacks(const QString& cli, const QString& label, const QString& allFile, const QString& emptyFile,
             int scrapes) {
    std::printf("%s\n", qPrintable(label));
    Serve serve(cli, allFile);
    serve.waitForRound();
    const qsizetype bytes = serve.metrics().size();
    for (const int clients : {40, int(TConnectionLoop::kMaxConnections) + 40}) {
        const IdleCrowd crowd(serve.port(), clients, 20);
        while (crowd.connects() < clients)
            QThread::msleep(10);
        const Scrapes s = scrapeTimes(serve, scrapes, bytes);
        printScrapes(qPrintable(QStringLiteral("scrape (%1 MiB) among %2 idle clients reconnecting")
                                    .arg(bytes / 1048576.0, 0, 'f', 1)
                                    .arg(clients)),
                     s, crowd.connects());
    }
    const Guessing g = wrongPasswords(cli, emptyFile, 10);
    std::printf(
        "  20 wrong passwords a second from one address for 10 s (bcrypt cost 10): the exporter's CPU "
        "%.1f %% of a core; %d of %d answered 429\n",
        g.cpuPercent, g.limited, g.total);
}

double sampleOf(const QByteArray& text, const QByteArray& series) {
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return -1;
}

// The exporter's own account of its last round (time of the checks and of the history), from the log.
QByteArray lastRoundLine() {
    QFile log(GetLogFilePath());
    QByteArray found;
    if (log.open(QIODevice::ReadOnly))
        for (const QByteArray& line : log.readAll().split('\n'))
            if (line.contains("] Round of checks ended in "))
                found = line.mid(line.indexOf("Round of")).trimmed();
    return found;
}

// The sum of the check durations of one host in the exposition text, in seconds.
double chainSeconds(const QByteArray& text, const QString& host) {
    const QRegularExpression re("qiv2_quota_check_duration_seconds\\{host=\"" +
                                QRegularExpression::escape(host) + "\"[^}]*\\} ([0-9.]+)");
    double total = 0;
    for (auto it = re.globalMatch(QString::fromUtf8(text)); it.hasNext();)
        total += it.next().captured(1).toDouble();
    return total;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_serve QIV2_CLI [SCRAPES [OLDER_CLI]]\n");
        return 2;
    }
    const QString cli = QString::fromLocal8Bit(argv[1]);
    const int scrapes = argc > 2 ? atoi(argv[2]) : 21;
    benchHome();

    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int s = 0; s < kServers; ++s) {
        // 1 ms on the first, 10 ms on the last.
        servers.push_back(std::make_unique<ScriptedServer>(QStringLiteral("127.0.0.%1").arg(2 + s),
                                                           1000 + s * 9000 / (kServers - 1)));
        if (!servers.back()->port()) {
            std::fprintf(stderr, "cannot listen on 127.0.0.%d\n", 2 + s);
            return 1;
        }
    }
    QList<TMailAccount> all, slowest;
    for (int i = 0; i < kAccounts; ++i) {
        const int s = i % kServers;
        TMailAccount a;
        a.Host = QStringLiteral("127.0.0.%1").arg(2 + s);
        a.Port = servers[size_t(s)]->port();
        a.User = QStringLiteral("user%1").arg(i);
        a.Password = QStringLiteral("bench-Secret%1").arg(i);
        a.SSL_Required = false;
        a.Timeout_Seconds = 30;
        all << a;
        if (s == kServers - 1)
            slowest << a;
    }
    const QString allFile = saveBenchAccounts("serve-all.qiv", all);
    const QString slowestFile = saveBenchAccounts("serve-slowest.qiv", slowest);
    const QString slowHost = slowest.first().Host;

    double roundS = 0, chainInRoundS = 0, aloneS = 0;
    QByteArray roundLine;
    long rssKiB = 0, peakKiB = 0;
    std::vector<double> scrapeMs;
    qsizetype bytes = 0;
    {
        Serve serve(cli, allFile);
        serve.waitForRound();
        rssKiB = serve.memoryKiB("VmRSS");
        peakKiB = serve.memoryKiB("VmHWM");
        const QByteArray text = serve.metrics();
        bytes = text.size();
        const QRegularExpression succeeded("(?m)^qiv2_quota_check_success\\{[^}]*\\} 1$");
        if (sampleOf(text, "qiv2_accounts") != kAccounts ||
            QString::fromUtf8(text).count(succeeded) != kAccounts) {
            std::fprintf(stderr, "the round did not check every account\n");
            return 1;
        }
        roundS = sampleOf(text, "qiv2_round_duration_seconds");
        roundLine = lastRoundLine();
        chainInRoundS = chainSeconds(text, slowHost);
        for (int i = 0; i < scrapes; ++i) {
            double ms = 0;
            if (serve.metrics(&ms).size() != bytes) {
                std::fprintf(stderr, "a scrape failed\n");
                return 1;
            }
            scrapeMs.push_back(ms);
        }
    }
    {
        Serve alone(cli, slowestFile);
        alone.waitForRound();
        aloneS = sampleOf(alone.metrics(), "qiv2_round_duration_seconds");
    }
    std::printf("%d accounts on %d scripted servers (each answer 1 to 10 ms late), --jobs %d, history kept\n",
                kAccounts, kServers, kJobs);
    std::printf("resident memory after the round: %.1f MiB (peak %.1f MiB; target <= 150 MB)\n",
                rssKiB / 1024.0, peakKiB / 1024.0);
    std::printf("scrape of /metrics (%.1f MiB): median %.1f ms, slowest %.1f ms of %d (target <= 50 ms)\n",
                bytes / 1048576.0, medianOf(scrapeMs), *std::max_element(scrapeMs.begin(), scrapeMs.end()),
                scrapes);
    std::printf("the exporter's log: %s\n", roundLine.constData());
    std::printf(
        "round: %.2f s; the slowest server's chain: %.2f s in the round, %.2f s alone; ratio %.3f and "
        "%.3f (target <= 1.2)\n",
        roundS, chainInRoundS, aloneS, roundS / chainInRoundS, roundS / aloneS);
    std::fflush(stdout);

    const QString emptyFile = saveBenchAccounts("serve-empty.qiv", {});
    attacks(cli, QStringLiteral("under attack (targets: scrapes as without, none failed; CPU <= 15 %):"),
            allFile, emptyFile, scrapes);
    if (argc > 3)
        attacks(QString::fromLocal8Bit(argv[3]), QStringLiteral("under attack, ") + argv[3] + ":", allFile,
                emptyFile, scrapes);
    return 0;
}
