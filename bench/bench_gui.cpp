// The desktop program:
//   bench_gui startup [runs] [accounts] [older bench_gui]
//                             qiv2 started on an accounts file of 1 000 accounts (or as many as given), on
//                             the real xcb platform (an Xvfb of its own when DISPLAY is unset): time from the
//                             start of the process to the end of the main window's first paint, and the
//                             process's peak memory; without a history of readings and with a year of them
//                             for 20 accounts, in turn; with an older bench_gui, its qiv2 in the same rounds.
//   bench_gui refresh [rounds] a refresh of 50 accounts from the main window against a local Dovecot,
//                             against the sum of the same 50 checks made one by one (needs root for Dovecot).
// Runs alternate between the things compared; figures are medians.
#include "BenchUtil.h"
#include "DovecotServer.h"
#include "HistoryFixture.h"
#include "WindowProbes.h"
#include "app/App.h"
#include "config/Configuration.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "model/MailboxColumns.h"
#include "storage/AccountsFile.h"
#include "ui/main/MailboxGrid.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <ctime>
#include <unistd.h>

namespace {

qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The display to run on: DISPLAY, or else a private Xvfb that lives as long as this object.
class TDisplay {
public:
    TDisplay() {
        FName = qEnvironmentVariable("DISPLAY");
        if (!FName.isEmpty())
            return;
        // -noreset: the server would otherwise reset, refusing connections, whenever its last client leaves.
        FXvfb.start("Xvfb",
                    {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
        if (FXvfb.waitForReadyRead(20000))
            FName = ":" + QString::fromLatin1(FXvfb.readLine().trimmed());
    }
    ~TDisplay() {
        if (FXvfb.state() != QProcess::NotRunning) {
            FXvfb.terminate();
            FXvfb.waitForFinished(10000);
        }
    }
    TDisplay(const TDisplay&) = delete;
    TDisplay& operator=(const TDisplay&) = delete;
    QString Name() const { return FName; }

private:
    QProcess FXvfb;
    QString FName;
};

// --- start-up ---------------------------------------------------------------------------------------

// In the measured process: the first paint of any widget of the main window, then, once that paint is
// on screen (the next turn of the event loop), the time, and the window closes.
class TFirstPaint : public QObject {
public:
    explicit TFirstPaint(TForm1* form) : QObject(form), FForm(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!FSeen && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == FForm) {
            FSeen = true;
            QTimer::singleShot(0, FForm, [form = FForm] {
                std::printf("painted_ns=%lld rows=%d\n", static_cast<long long>(monotonicNs()),
                            findControl<TMailboxGrid>(form, "Lista")->RowCount());
                std::fflush(stdout);
                form->close();
            });
        }
        return false;
    }

private:
    TForm1* FForm;
    bool FSeen = false;
};

int startupChild(int argc, char** argv) {
    TAppHooks hooks;
    hooks.MainWindowCreated = [](TForm1& form) { qApp->installEventFilter(new TFirstPaint(&form)); };
    return RunQiv2(argc, argv, hooks);
}

void writeAccounts(int count) {
    MailAccounts.Clear();
    for (int i = 0; i < count; ++i) {
        TMailAccount a;
        a.Host = QStringLiteral("imap%1.example.org").arg(i);
        a.User = QStringLiteral("user%1@example.org").arg(i);
        a.Password = QStringLiteral("Secret-%1-password").arg(i);
        a.Webmail = QStringLiteral("https://webmail%1.example.org").arg(i);
        a.KBUsed = (i * 7919) % 1000000;
        a.KBMax = i % 10 == 0 ? 0 : 1000000;
        MailAccounts.Add(a);
    }
    // The start-up tutorial would stand between the window and the measurement.
    TheSettings.DontShowTutorial = true;
    SaveAccountsToFile(GetAccountsFilePath());
    MailAccounts.Clear();
}

int startup(const char* self, int runs, int accounts, const QString& older) {
    QTemporaryDir& home = benchHome();
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeAccounts(accounts);
    const QString history = THistoryStore::GetHistoryFilePath();
    const QString yearOfHistory = home.path() + "/year.sqlite";
    writeYearOfHistory(yearOfHistory, 20);

    const TDisplay screen;
    const QString display = screen.Name();
    if (display.isEmpty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("XDG_CONFIG_HOME");
    const QString peakFile = home.path() + "/peak.txt";

    std::vector<double> toPaint, peak, toPaintWithHistory, olderToPaint, cpu, olderCpu;
    // One start: the time to the first paint, or a negative number when it failed; the CPU time of the
    // whole run (to its end, which follows the paint at once).
    auto measure = [&](const QString& program, double* peakMiB, std::vector<double>* cpuMs) {
        // Each start finds the disk idle: the copy of the year of readings before another start would
        // otherwise still be written back while this one syncs its own files.
        ::sync();
        QProcess p;
        p.setProcessEnvironment(env);
        const double cpuBefore = childrenCpuMs();
        const qint64 started = monotonicNs();
        p.start("/usr/bin/time", {"-f", "%M", "-o", peakFile, program, "--startup-child"});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            std::fprintf(stderr, "the measured start failed: %s\n", p.readAllStandardError().constData());
            return -1.0;
        }
        if (cpuMs)
            cpuMs->push_back(childrenCpuMs() - cpuBefore);
        const QByteArray out = p.readAllStandardOutput();
        const qint64 painted = out.mid(out.indexOf("painted_ns=") + 11).split(' ').value(0).toLongLong();
        if (!out.contains("rows=" + QByteArray::number(accounts) + "\n")) {
            std::fprintf(stderr, "the window did not show the %d accounts: %s\n", accounts, out.constData());
            return -1.0;
        }
        QFile f(peakFile);
        if (peakMiB && f.open(QIODevice::ReadOnly))
            *peakMiB = f.readAll().trimmed().toDouble() / 1024.0;
        return (painted - started) / 1e6;
    };
    for (int i = -2; i < 2 * runs; ++i) { // two warm-up runs fill the page cache
        const bool withHistory = i % 2 != 0;
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(history + suffix);
        if (withHistory)
            QFile::copy(yearOfHistory, history);
        double peakMiB = 0;
        std::vector<double> spent;
        const double ms = measure(QString::fromLocal8Bit(self), &peakMiB, &spent);
        if (ms < 0)
            return 1;
        if (i >= 0 && withHistory) {
            toPaintWithHistory.push_back(ms);
        } else if (i >= 0) {
            toPaint.push_back(ms);
            peak.push_back(peakMiB);
            cpu.insert(cpu.end(), spent.begin(), spent.end());
        }
        if (!older.isEmpty() && !withHistory) {
            for (const char* suffix : {"", "-wal", "-shm"})
                QFile::remove(history + suffix);
            const double olderMs = measure(older, nullptr, i >= 0 ? &olderCpu : nullptr);
            if (olderMs < 0)
                return 1;
            if (i >= 0)
                olderToPaint.push_back(olderMs);
        }
    }
    std::printf("runs: %d (after 2 warm-up runs), medians; %d accounts; display %s, platform xcb\n", runs,
                accounts, qPrintable(display));
    std::printf("start of the process to the end of the first paint: %7.1f ms (target <= 300 ms)\n",
                medianOf(toPaint));
    std::printf("CPU time of the whole run:                          %7.1f ms\n", medianOf(cpu));
    if (!older.isEmpty())
        std::printf("the older qiv2 in the same rounds: first paint      %7.1f ms (this one %+.1f %%), CPU "
                    "%.1f ms (this one %+.1f %%)\n",
                    medianOf(olderToPaint), (medianOf(toPaint) / medianOf(olderToPaint) - 1) * 100,
                    medianOf(olderCpu), (medianOf(cpu) / medianOf(olderCpu) - 1) * 100);
    std::printf(
        "the same with a year of readings for 20 accounts: %7.1f ms (target: within 10 %%, %+.1f %%)\n",
        medianOf(toPaintWithHistory), (medianOf(toPaintWithHistory) / medianOf(toPaint) - 1) * 100);
    std::printf(
        "peak memory of the whole run:                       %7.1f MiB (target <= 60 MB = %.1f MiB)\n",
        medianOf(peak), 60e6 / 1048576.0);
    return 0;
}

// --- refresh ----------------------------------------------------------------------------------------

int refresh(int argc, char** argv, int rounds) {
    const TDisplay screen;
    const QString display = screen.Name();
    if (display.isEmpty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    qputenv("DISPLAY", display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QTemporaryDir& home = benchHome();
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());

    QList<DovecotUser> users;
    for (int i = 0; i < 10; ++i)
        users.append({QStringLiteral("user%1").arg(i), QStringLiteral("user%1-Secret").arg(i), "*:storage=1G",
                      (i + 1) * 100 * 1024});
    DovecotServer::Options options;
    // Long-lived login and imap processes: the stock process per connection would dominate the figures.
    options.extraConfig = "service imap-login {\n  service_count = 0\n  process_min_avail = 1\n}\n"
                          "service imap {\n  process_min_avail = 2\n}\n";
    DovecotServer dovecot(users, options);
    if (!dovecot.start()) {
        std::fprintf(stderr, "cannot start Dovecot: %s\n", qPrintable(dovecot.errorString()));
        return 1;
    }
    trustTestCa(dovecot.caCertPath());

    MailAccounts.Clear();
    for (int i = 0; i < 50; ++i) {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = dovecot.startTlsPort();
        a.User = QStringLiteral("user%1").arg(i % 10);
        a.Password = QStringLiteral("user%1-Secret").arg(i % 10);
        a.Timeout_Seconds = 10;
        MailAccounts.Add(a);
    }
    TheSettings.DontShowTutorial = true;
    SaveAccountsToFile(GetAccountsFilePath());
    const QList<TMailAccount> accounts = MailAccounts.Items();
    MailAccounts.Clear();

    TForm1 form{TPlatformServices()};
    form.show();
    auto oneByOne = [&accounts] {
        double total = 0;
        for (const TMailAccount& a : accounts) {
            QElapsedTimer t;
            t.start();
            TQuota q;
            ConnectAndGetQuota(a, q);
            total += t.nsecsElapsed() / 1e6;
            if (q.EndWithError)
                std::fprintf(stderr, "check failed: %s\n", qPrintable(q.Error));
        }
        return total;
    };
    // Until the worker has ended: its last hand-over (the end of the run) has then been served.
    QToolButton* refreshButton = findControl<QToolButton>(&form, "btnRefresh");
    const MainWindowProbe probe(form);
    auto fromWindow = [refreshButton, &probe] {
        QElapsedTimer t;
        t.start();
        refreshButton->click();
        QEventLoop loop;
        QObject::connect(probe.workerThread(), &QThread::finished, &loop, &QEventLoop::quit);
        if (!probe.workerThread()->isFinished())
            loop.exec();
        return t.nsecsElapsed() / 1e6;
    };
    oneByOne(); // warm-up: the server's first connections are slow
    fromWindow();

    std::vector<double> single, window, ratio, worker;
    for (int i = 0; i < rounds; ++i) {
        single.push_back(oneByOne());
        window.push_back(fromWindow());
        ratio.push_back(window.back() / single.back());
        // The same checks on a thread of their own, without the window: what the thread alone changes.
        double alone = 0;
        QThread* t = QThread::create([&] { alone = oneByOne(); });
        t->start();
        t->wait();
        delete t;
        worker.push_back(alone);
    }
    const TMailboxGrid* grid = findControl<TMailboxGrid>(&form, "Lista");
    bool allRows = true;
    for (int r = 0; r < grid->RowCount(); ++r)
        allRows = allRows && grid->Cells(colPercent, r).endsWith('%');
    const double s = medianOf(single), w = medianOf(window);
    std::printf("rounds: %d, alternating, medians; 50 accounts (STARTTLS, 10 users) on a local Dovecot\n",
                rounds);
    std::printf("sum of 50 single checks:      %8.1f ms (%.1f ms each)\n", s, s / 50);
    std::printf("same checks on a bare thread: %8.1f ms (no window, no hand-overs)\n", medianOf(worker));
    std::printf("refresh from the main window: %8.1f ms, every row written: %s\n", w, allRows ? "yes" : "NO");
    std::printf("ratio refresh / sum:          %8.3f of the medians, %.3f median of the rounds' ratios "
                "(target <= 1.05)\n",
                w / s, medianOf(ratio));
    return allRows ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--startup-child")
        return startupChild(argc, argv);
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "startup")
        return startup(argv[0], count > 0 ? count : 15, argc > 3 ? std::atoi(argv[3]) : 1000,
                       argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString());
    if (mode == "refresh")
        return refresh(argc, argv, count > 0 ? count : 5);
    std::fprintf(stderr, "usage: bench_gui startup [runs] [accounts] [older bench_gui] | refresh [rounds]\n");
    return 2;
}
