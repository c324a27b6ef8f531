// qiv2-cli check against curl on the same local Dovecot over implicit TLS (127.0.0.1:993, needs root):
//  1. one check inside the process: qiv2-cli's own duration against curl's time_total;
//  2. whole processes, one account, with the history kept: wall time, CPU time and peak memory (and
//     hyperfine's view when installed); `qiv2-cli version` alone;
//  3. 20 accounts in one qiv2-cli check against 20 single checks.
// Runs alternate between the tools; figures are medians. An older qiv2-cli as the third argument runs in the
// same rounds, for a before and after on a machine whose load changes from minute to minute.
#include "BenchUtil.h"
#include "DovecotServer.h"
#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

QList<TMailAccount> accounts(int count) {
    TMailAccount a;
    a.Host = "127.0.0.1";
    a.Port = 993;
    a.User = "bench";
    a.Password = "bench-Secret1";
    a.SSL_Required = true;
    a.Timeout_Seconds = 10;
    return QList<TMailAccount>(count, a);
}

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2) : QString();
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // "--serve": only set up and keep the server running until stdin closes, for profiling by hand.
    const bool serveOnly = argc > 1 && QByteArray(argv[1]) == "--serve";
    const QString cli = argc > 1 && !serveOnly ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("qiv2-cli");
    const int runs = argc > 2 ? atoi(argv[2]) : 30;
    const QString older = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    benchHome();

    DovecotServer::Options options;
    options.listenOn993 = true;
    DovecotServer dovecot({{"bench", "bench-Secret1", "*:storage=1G", 5 * 1024 * 1024}}, options);
    if (!dovecot.start() || !dovecot.listensOn993()) {
        std::fprintf(stderr, "cannot start Dovecot on 127.0.0.1:993: %s %s\n",
                     qPrintable(dovecot.errorString()), qPrintable(dovecot.port993Error()));
        return 1;
    }
    const QString data = GetDataFolder();
    trustTestCa(dovecot.caCertPath());
    const QString one = saveBenchAccounts("one.qiv", accounts(1));
    const QString twenty = saveBenchAccounts("twenty.qiv", accounts(20));

    if (serveOnly) {
        std::printf("HOME=%s\naccounts: %s %s\nCA: %s\n", qgetenv("HOME").constData(), qPrintable(one),
                    qPrintable(twenty), qPrintable(dovecot.caCertPath()));
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }

    const QStringList qiv{cli, "check", "--accounts", one, "--format", "prometheus"};
    const QStringList curl{"curl",
                           "-s",
                           "-o",
                           "/dev/null",
                           "--cacert",
                           dovecot.caCertPath(),
                           "-w",
                           "%{time_total}",
                           "imaps://127.0.0.1:993/",
                           "-u",
                           "bench:bench-Secret1",
                           "-X",
                           "GETQUOTAROOT INBOX"};
    const QStringList olderQiv = older.isEmpty() ? QStringList() : QStringList{older} + qiv.mid(1);
    for (int i = 0; i < 3; ++i) { // warm-up
        spawnMeasured(qiv);
        spawnMeasured(curl);
        if (!older.isEmpty())
            spawnMeasured(olderQiv);
    }

    struct Series {
        std::vector<double> check, wall, cpu, peak, version;
        void add(const Run& r, double checkMs) {
            check.push_back(checkMs);
            wall.push_back(r.wallMs);
            cpu.push_back(r.cpuMs);
            peak.push_back(r.peakKiB / 1024.0);
        }
    } q, c, o;
    std::vector<double> versionCpu, nothing, nothingCpu;
    for (int i = 0; i < runs; ++i) {
        const Run qr = spawnMeasured(qiv);
        q.add(qr, checkSecondsFromPrometheus(qr.out) * 1000);
        const Run cr = spawnMeasured(curl);
        c.add(cr, cr.out.toDouble() * 1000);
        const Run v = spawnMeasured({cli, "version"});
        q.version.push_back(v.wallMs);
        versionCpu.push_back(v.cpuMs);
        // GNU time's own start, which every figure of a whole process includes: the time of a process that
        // does nothing, in the same rounds.
        const Run t = spawnMeasured({"/bin/true"});
        nothing.push_back(t.wallMs);
        nothingCpu.push_back(t.cpuMs);
        if (!older.isEmpty()) {
            const Run orun = spawnMeasured(olderQiv);
            o.add(orun, checkSecondsFromPrometheus(orun.out) * 1000);
            o.version.push_back(spawnMeasured({older, "version"}).wallMs);
        }
    }
    const double qc = medianOf(q.check), cc = medianOf(c.check);
    const double qw = medianOf(q.wall), cw = medianOf(c.wall);
    std::printf("runs: %d, alternating, medians; load average at the end: %s\n", runs,
                qPrintable(loadAverage()));
    std::printf(
        "one check inside the process:  qiv2 %7.2f ms   curl %7.2f ms   ratio %.2f (target <= 1.10)\n", qc,
        cc, qc / cc);
    std::printf("whole process, one account, history kept:\n"
                "  wall:                        qiv2 %7.2f ms   curl %7.2f ms   ratio %.2f (target <= 1.15, "
                "goal 1.0)\n",
                qw, cw, qw / cw);
    std::printf("  CPU (user + system):         qiv2 %7.2f ms   curl %7.2f ms   ratio %.2f\n",
                medianOf(q.cpu), medianOf(c.cpu), medianOf(q.cpu) / medianOf(c.cpu));
    std::printf("  peak memory:                 qiv2 %7.1f MiB  curl %7.1f MiB  (target < 20 MiB)\n",
                medianOf(q.peak), medianOf(c.peak));
    std::printf(
        "qiv2-cli version:              %7.2f ms wall, %.2f ms CPU (a process doing nothing: %.2f ms wall, "
        "%.2f ms CPU; target <= 5 ms)\n",
        medianOf(q.version), medianOf(versionCpu), medianOf(nothing), medianOf(nothingCpu));
    if (!older.isEmpty()) {
        std::printf("the older qiv2-cli in the same rounds (%s):\n", qPrintable(older));
        std::printf("  one check %7.2f ms, whole process %7.2f ms wall (ratio to curl %.2f), %7.2f ms CPU, "
                    "%.1f MiB; version %7.2f ms\n",
                    medianOf(o.check), medianOf(o.wall), medianOf(o.wall) / cw, medianOf(o.cpu),
                    medianOf(o.peak), medianOf(o.version));
    }

    std::vector<double> twentyWall, twentyChecks;
    const QStringList qiv20{cli, "check", "--accounts", twenty, "--format", "prometheus"};
    for (int i = 0; i < std::max(5, runs / 3); ++i) {
        const Run r = spawnMeasured(qiv20);
        twentyWall.push_back(r.wallMs);
        twentyChecks.push_back(checkSecondsFromPrometheus(r.out) * 1000);
    }
    const double startup = qw - qc;
    std::printf(
        "20 accounts in one process:    %7.2f ms wall, %7.2f ms in checks (20 x single check = %.2f ms, "
        "+ start-up %.2f ms = %.2f ms)\n",
        medianOf(twentyWall), medianOf(twentyChecks), 20 * qc, startup, 20 * qc + startup);

    if (!QStandardPaths::findExecutable("hyperfine").isEmpty()) {
        const QString json = data + "/hyperfine.json";
        auto quote = [](const QStringList& args) {
            QStringList q;
            for (const QString& a : args)
                q << "'" + QString(a).replace("'", "'\\''") + "'";
            return q.join(' ');
        };
        QProcess hf;
        hf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        hf.start("hyperfine", {"-N", "--warmup", "3", "--runs", QString::number(runs), "--export-json", json,
                               "-n", "qiv2-cli check", quote(qiv), "-n", "curl", quote(curl)});
        hf.waitForFinished(600000);
        QFile f(json);
        if (f.open(QIODevice::ReadOnly)) {
            std::printf("hyperfine (whole processes):\n");
            for (const QJsonValue v : QJsonDocument::fromJson(f.readAll())["results"].toArray()) {
                const QJsonObject o = v.toObject();
                std::printf("  %-16s median %7.2f ms  mean %7.2f ms  (user %.2f ms, system %.2f ms)\n",
                            qPrintable(o["command"].toString()), o["median"].toDouble() * 1000,
                            o["mean"].toDouble() * 1000, o["user"].toDouble() * 1000,
                            o["system"].toDouble() * 1000);
            }
        }
    }
    return 0;
}
