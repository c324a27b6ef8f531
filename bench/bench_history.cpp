// The history of readings, on a year of readings for 20 accounts at one every 5 minutes, thinned as kept:
//   bench_history [rounds]   appending one reading; the forecasts of all 20 accounts; the history window
//                            (offscreen) from its creation on 365 days to the end of its first paint.
// The main window's start-up with and without such a history is measured by bench_gui startup.
// Figures are medians.
#include "BenchUtil.h"
#include "HistoryFixture.h"
#include "history/Forecast.h"
#include "ui/history/HistoryWindow.h"

#include <QApplication>
#include <QTimer>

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
    TQuota q;
    q.Used = 566000; // where the fixture's readings have got to
    q.Max = 2000000;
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
    return 0;
}
