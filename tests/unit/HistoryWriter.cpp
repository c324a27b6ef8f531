// A second process writing readings: history_writer FILE USER COUNT appends COUNT readings for USER and
// exits 0 when every one was written.
#include "history/HistoryStore.h"

#include <QCoreApplication>
#include <QDateTime>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    THistoryStore store(args[1]);
    const int count = args[3].toInt();
    for (int i = 0; i < count; ++i) {
        THistoryReading r;
        r.TimeMs = QDateTime::currentMSecsSinceEpoch();
        r.UsedKB = i;
        r.LimitKB = 1000;
        r.Ok = true;
        if (!store.Append({"imap.example", 993, args[2]}, r))
            return 1;
    }
    return 0;
}
