#pragma once

#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

// A private HOME, so a benchmark never touches the user's data folder.
inline QTemporaryDir& benchHome() {
    static QTemporaryDir dir;
    qputenv("HOME", dir.path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    return dir;
}

inline double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

inline long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct Run {
    double wallMs = 0;
    double cpuMs = 0; // user + system of the process (and of GNU time around it)
    long peakKiB = 0;
    QByteArray out;
};

inline double childrenCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Runs a process under GNU time: its output, wall time and peak resident memory. (A child's own
// rusage from wait4 would start at the size of this process, which it was forked from.)
inline Run spawnMeasured(const QStringList& argv) {
    static const QString peakFile = QDir::temp().filePath("qiv2-bench-peak.txt");
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const double cpuBefore = childrenCpuMs();
    QElapsedTimer timer;
    timer.start();
    p.start("/usr/bin/time", QStringList{"-f", "%M", "-o", peakFile} + argv);
    p.waitForFinished(120000);
    Run run;
    run.wallMs = timer.nsecsElapsed() / 1e6;
    run.cpuMs = childrenCpuMs() - cpuBefore;
    run.out = p.readAllStandardOutput();
    QFile f(peakFile);
    if (f.open(QIODevice::ReadOnly))
        run.peakKiB = f.readAll().trimmed().toLong();
    return run;
}

// The sum of the check durations in a `qiv2-cli check --format prometheus` report, in seconds.
inline double checkSecondsFromPrometheus(const QByteArray& out) {
    const QRegularExpression re("qiv2_quota_check_duration_seconds\\{[^}]*\\} ([0-9.]+)");
    double total = 0;
    for (auto it = re.globalMatch(QString::fromUtf8(out)); it.hasNext();)
        total += it.next().captured(1).toDouble();
    return total;
}

// qiv2.conf in the bench's data folder trusting the test CA, so checks verify the test servers' certificates.
inline void trustTestCa(const QString& caCertPath) {
    QFile conf(GetDataFolder() + "/qiv2.conf");
    if (!conf.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(conf.fileName()));
    conf.write(("[TLS]\nExtraCAFile=" + caCertPath + "\n").toUtf8());
    conf.close();
    ReloadAppConfig();
}

// An accounts file of these accounts in the bench's data folder; its path.
inline QString saveBenchAccounts(const QString& name, const QList<TMailAccount>& accounts) {
    MailAccounts.Clear();
    for (const TMailAccount& a : accounts)
        MailAccounts.Add(a);
    const QString path = GetDataFolder() + '/' + name;
    SaveAccountsToFile(path);
    return path;
}
