// Load + save of an accounts file with 10 000 accounts: wall time per round and peak memory.
#include "BenchUtil.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    benchHome();
    const int accounts = argc > 1 ? atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 15;
    InitLogging();

    for (int i = 0; i < accounts; ++i) {
        TMailAccount a;
        a.Host = QString("imap%1.example.com").arg(i);
        a.User = QString("user%1@example.com").arg(i);
        a.Password = i % 4 == 0 ? QString() : QString("p\u00e4ssw0rd-%1!").arg(i);
        a.RefreshToken =
            i % 10 == 0 ? QString("1//0g-refresh-token-%1-abcdefghijklmnopqrstuvwxyz").arg(i) : QString();
        a.Webmail = QString("https://webmail%1.example.com/").arg(i);
        a.KBUsed = i * 17;
        a.KBMax = 1048576;
        MailAccounts.Add(a);
    }
    const long baseRss = peakRssKiB();
    const QString path = GetAccountsFilePath();
    SaveAccountsToFile(path);

    // CPU time too: on a shared machine the wall time also holds the waits for a core.
    auto cpuMs = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    };
    std::vector<double> load, save, total, cpu;
    long firstRoundRss = 0;
    for (int r = 0; r < rounds; ++r) {
        const double cpuBefore = cpuMs();
        QElapsedTimer t;
        t.start();
        LoadAccountsFromFile(path);
        const double l = t.nsecsElapsed() / 1e6;
        SaveAccountsToFile(path);
        const double all = t.nsecsElapsed() / 1e6;
        load.push_back(l);
        save.push_back(all - l);
        total.push_back(all);
        cpu.push_back(cpuMs() - cpuBefore);
        if (r == 0)
            firstRoundRss = peakRssKiB();
    }
    std::printf("accounts: %d, file: %lld bytes, rounds: %d\n", accounts, QFile(path).size(), rounds);
    std::printf("load median:        %8.2f ms\n", medianOf(load));
    std::printf("save median:        %8.2f ms\n", medianOf(save));
    std::printf("load+save median:   %8.2f ms   (min %.2f ms; target <= 100 ms)\n", medianOf(total),
                *std::min_element(total.begin(), total.end()));
    std::printf("load+save CPU:      %8.2f ms   (user + system, median)\n", medianOf(cpu));
    // Later rounds add the log's in-memory lines of every load (kept for the whole run by design).
    std::printf("peak RSS:           %8.1f MiB after one load + save (%.1f MiB with the accounts in memory "
                "before it; %.1f MiB after all rounds)\n",
                firstRoundRss / 1024.0, baseRss / 1024.0, peakRssKiB() / 1024.0);
    return 0;
}
