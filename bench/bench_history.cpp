// The history of readings, on a year of readings for 20 accounts at one every 5 minutes, thinned as kept:
//   bench_history [rounds]   appending one reading; the forecasts of all 20 accounts; the history window
//                            (offscreen) from its creation on 365 days to the end of its first paint.
//                            Then six months of such readings never thinned (as a host running only an
//                            older qiv2-cli left them): the first thinning, its longest write, and the
//                            longest wait of another connection adding a reading every 20 ms meanwhile;
//                            for comparison, the same thinning as one transaction.
// The main window's start-up with and without such a history is measured by bench_gui startup.
// Figures are medians.
#include "BenchUtil.h"
#include "HistoryFixture.h"
#include "history/Forecast.h"
#include "model/QuotaResources.h"
#include "ui/history/HistoryWindow.h"

#include <QApplication>
#include <QSqlError>
#include <QTimer>
#include <atomic>
#include <thread>

namespace {

// The end of the window's first paint: the next turn of the event loop after its first paint event.
class TPainted : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && !FSeen) {
            FSeen = true;
            QTimer::singleShot(0, this, [this] { painted = true; });
        }
        return false;
    }

private:
    bool FSeen = false;
};

// Another writer: a reading every 20 ms on a connection of its own until stopped; its longest wait, the
// waits over 100 ms and the readings refused.
class TOtherWriter {
public:
    explicit TOtherWriter(const QString& path)
        : FThread([this, path] {
              THistoryStore store(path);
              THistoryReading r;
              r.Ok = true;
              r.LimitKB = 1000;
              QElapsedTimer timer;
              while (!FStop) {
                  r.TimeMs = QDateTime::currentMSecsSinceEpoch();
                  timer.restart();
                  if (!store.Append({"other.example.org", 993, "other"}, r))
                      ++Refused;
                  const double ms = timer.nsecsElapsed() / 1e6;
                  LongestMs = std::max(LongestMs.load(), ms);
                  ++Appends;
                  Slow += ms > 100;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~TOtherWriter() { Stop(); }
    void Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    std::atomic<double> LongestMs = 0;
    std::atomic<int> Appends = 0, Slow = 0, Refused = 0;

private:
    std::atomic<bool> FStop = false;
    std::thread FThread;
};

// The thinning as one transaction, as it was before it went in short writes.
double thinInOneTransaction(const QString& path, qint64 now) {
    QElapsedTimer timer;
    timer.start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("onetx"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM readings WHERE time < ?"));
        q.addBindValue(now - 400 * kMsPerDay);
        q.exec();
        q.prepare(QStringLiteral(
            "DELETE FROM readings WHERE time < ? AND id NOT IN (SELECT id FROM (SELECT id, "
            "row_number() OVER (PARTITION BY host, port, user, time / 3600000 ORDER BY used_kb DESC, id) "
            "AS n FROM readings WHERE time < ?) WHERE n = 1)"));
        q.addBindValue(now - 30 * kMsPerDay);
        q.addBindValue(now - 30 * kMsPerDay);
        q.exec();
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("onetx"));
    return timer.nsecsElapsed() / 1e6;
}

TMailAccount benchAccount(int i) {
    TMailAccount a;
    a.Host = QStringLiteral("imap%1.example.org").arg(i);
    a.Port = 993;
    a.User = QStringLiteral("user%1@example.org").arg(i);
    return a;
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    benchHome();
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const QString path = THistoryStore::GetHistoryFilePath();
    QElapsedTimer timer;
    timer.start();
    const qint64 rows = writeYearOfHistory(path, 20);
    std::printf("history: %lld readings of 20 accounts, %.1f MiB, written in %.1f s\n",
                static_cast<long long>(rows), QFileInfo(path).size() / 1048576.0, timer.nsecsElapsed() / 1e9);

    THistoryStore store;
    std::vector<double> append, forecasts, window;
    TQuota q; // where the fixture's readings have got to
    SetQuotaResources(q, {{QString(), QStringLiteral("STORAGE"), 566000, 2000000}});
    store.AppendCheck(benchAccount(0), q, QString()); // opens the file
    for (int i = 0; i < rounds * 10; ++i) {
        timer.restart();
        store.AppendCheck(benchAccount(i % 20), q, QString());
        append.push_back(timer.nsecsElapsed() / 1e6);
    }
    int known = 0;
    for (int r = 0; r < rounds; ++r) {
        timer.restart();
        known = 0;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 20; ++i)
            known += ForecastFor(THistoryIdentity::Of(benchAccount(i)), store, now).Known();
        forecasts.push_back(timer.nsecsElapsed() / 1e6);
    }
    qsizetype shown = 0;
    for (int r = 0; r < rounds; ++r) {
        TPainted painted;
        app.installEventFilter(&painted);
        timer.restart();
        auto* w = new THistoryWindow(benchAccount(r % 20), 365);
        w->show();
        while (!painted.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        window.push_back(timer.nsecsElapsed() / 1e6);
        shown = w->Readings().size();
        app.removeEventFilter(&painted);
        delete w;
    }
    std::printf("rounds: %d, medians\n", rounds);
    std::printf("append one reading:                     %7.2f ms (target <= 2 ms)\n", medianOf(append));
    std::printf("forecasts of all 20 accounts (%2d known): %7.2f ms (target <= 50 ms)\n", known,
                medianOf(forecasts));
    std::printf(
        "history window on 365 days (%lld readings) to its first paint: %7.1f ms (target <= 300 ms)\n",
        static_cast<long long>(shown), medianOf(window));

    const QString sixMonths = QFileInfo(path).dir().filePath("six-months.sqlite");
    const QString oneTransaction = QFileInfo(path).dir().filePath("one-transaction.sqlite");
    timer.restart();
    const qint64 unthinned = writeHistory(sixMonths, 20, 182, false);
    std::printf("six months never thinned: %lld readings of 20 accounts, %.1f MiB, written in %.1f s\n",
                static_cast<long long>(unthinned), QFileInfo(sixMonths).size() / 1048576.0,
                timer.nsecsElapsed() / 1e9);
    QFile::copy(sixMonths, oneTransaction);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        THistoryStore thinning(sixMonths);
        thinning.Readings({}, 0); // opened before the clock starts
        TOtherWriter other(sixMonths);
        timer.restart();
        const TRetentionPass pass = thinning.ApplyRetention(now);
        const double total = timer.nsecsElapsed() / 1e6;
        other.Stop();
        std::printf(
            "first thinning: %lld readings removed in %d writes, %.0f ms in all; longest write %.1f ms "
            "(target ~100 ms); another writer: longest wait %.1f ms, %d of %d over 100 ms, %d refused%s\n",
            static_cast<long long>(pass.Removed), pass.Writes, total, pass.LongestWriteMs,
            other.LongestMs.load(), other.Slow.load(), other.Appends.load(), other.Refused.load(),
            pass.Finished ? "" : " (UNFINISHED)");
    }
    {
        TOtherWriter other(oneTransaction);
        const double total = thinInOneTransaction(oneTransaction, now);
        other.Stop();
        std::printf(
            "for comparison, as one transaction: %.0f ms; another writer: longest wait %.1f ms, %d of %d "
            "over 100 ms, %d refused\n",
            total, other.LongestMs.load(), other.Slow.load(), other.Appends.load(), other.Refused.load());
    }
    return 0;
}
