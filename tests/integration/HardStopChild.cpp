// The other process of tst_hard_stops, doing through the real code what the programs do:
//   save-loop FILE FIRST   saves 10 000 accounts to FILE again and again; save g (from FIRST on) writes g as
//                          RefreshMinutes and as every account's KBUsed, framed by "saving g" and "saved g"
//   log TAG                prints "ready", reads a time (ms since the epoch) on stdin, logs lines "TAG n ..."
//                          until that time, then prints how many
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <cstdio>

namespace {

constexpr int kAccounts = 10000;

int saveLoop(const QString& path, qint32 first) {
    for (int i = 0; i < kAccounts; ++i) {
        TMailAccount a;
        a.Host = QString("host%1.example.org").arg(i);
        a.User = QString("user%1@example.org").arg(i);
        a.Password = QString("password %1 \u00e8").arg(i);
        a.Webmail = "https://webmail.example.org/" + QString::number(i);
        MailAccounts.Add(a);
    }
    for (qint32 g = first;; ++g) {
        TheSettings.RefreshInMinutes = g;
        for (int i = 0; i < kAccounts; ++i) {
            TMailAccount a = MailAccounts.Get(i);
            a.KBUsed = g;
            MailAccounts.Set(i, a);
        }
        std::printf("saving %d\n", g);
        std::fflush(stdout);
        SaveAccountsToFile(path);
        std::printf("saved %d\n", g);
        std::fflush(stdout);
    }
}

int logLines(const QString& tag) {
    std::puts("ready");
    std::fflush(stdout);
    char until[32];
    if (!std::fgets(until, sizeof until, stdin))
        return 1;
    const qint64 end = QByteArray(until).trimmed().toLongLong();
    // About 100 bytes a line.
    const QString padding(50, QLatin1Char('.'));
    int n = 0;
    while (QDateTime::currentMSecsSinceEpoch() < end)
        LogMessage(tag + ' ' + QString::number(n++) + ' ' + padding);
    std::printf("%d\n", n);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == "save-loop")
        return saveLoop(args.at(2), args.at(3).toInt());
    if (args.size() == 3 && args.at(1) == "log")
        return logLines(args.at(2));
    std::fputs("usage: save-loop FILE FIRST | log TAG\n", stderr);
    return 2;
}
