// The refresh worker on a fake sink: what it reports and in which order, where a stop ends the run, and
// the channel closed while the worker waits in a hand-over.
#include "LogTail.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "imap/CancellationToken.h"
#include "log/Qiv2Error.h"
#include "refresh/RefreshWorker.h"

#include <QThread>
#include <QtTest>
#include <atomic>

namespace {

// Stands in for the main window: lives on the test's thread, and every report of the worker is a blocking
// hand-over to that thread, as the window's are. Records the reports in order.
class FakeSink : public QObject, public IRefreshSink {
public:
    QStringList reports;
    std::atomic<bool> cancel{false};
    // Hand-overs posted and not yet served.
    std::atomic<int> waiting{0};
    // Runs on the test's thread with each report, while the worker waits for it.
    std::function<void(const QString& report)> onReport;

    bool CancelRequested() const override { return cancel; }
    void UpdateProgressCaption(int position, int total, const QString& host) override {
        handOver(QStringLiteral("caption %1/%2 %3").arg(position).arg(total).arg(host));
    }
    void UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) override {
        handOver(QStringLiteral("row %1: %2/%3 %4").arg(row).arg(quota.Used).arg(quota.Max).arg(errorText));
    }
    void HideUpdateProgressUI(bool wasCancelled) override {
        handOver(wasCancelled ? QStringLiteral("end cancelled") : QStringLiteral("end completed"));
    }

private:
    void handOver(const QString& report) {
        ++waiting;
        QMetaObject::invokeMethod(
            this,
            [this, report] {
                --waiting;
                reports << report;
                if (onReport)
                    onReport(report);
            },
            Qt::BlockingQueuedConnection);
    }
};

TMailAccount account(const QString& host) {
    TMailAccount a;
    a.Host = host;
    return a;
}

// Three accounts on rows 4 to 6 of the grid.
TRefreshSnapshot snapshotFor(const std::shared_ptr<RefreshChannel>& sink) {
    return {{4, 5, 6}, sink, {account("a.example"), account("b.example"), account("c.example")}};
}

// The worker on a thread of its own. However the test ends, the thread is awaited, its hand-overs served,
// before what it uses goes.
class WorkerThread {
public:
    explicit WorkerThread(std::function<void()> body) : m_thread(QThread::create(std::move(body))) {
        m_thread->start();
    }
    ~WorkerThread() {
        while (!m_thread->wait(10))
            QCoreApplication::processEvents();
    }
    bool isFinished() const { return m_thread->isFinished(); }

private:
    std::unique_ptr<QThread> m_thread;
};

enum class StopBy { Nothing, SinkFlag, Token, Interruption };
enum class StopAt { BetweenAccounts, BeforeContact, DuringCheck };

} // namespace

Q_DECLARE_METATYPE(StopBy)
Q_DECLARE_METATYPE(StopAt)

class TestRefreshWorker : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void cleanup() { GlobalCancellationToken.load()->Reset(); }

    // a.example has 10 of 100 KB, b.example is refused, c.example throws. A stop is asked for while the run
    // is at b.example: before its turn, during its progress caption, or during its check.
    void runsAndStops_data() {
        QTest::addColumn<StopBy>("stopBy");
        QTest::addColumn<StopAt>("stopAt");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("logLines");

        const QStringList firstRow{"caption 0/3 a.example", "row 4: 10/100 "};
        const QStringList stoppedBefore = firstRow + QStringList{"end cancelled"};
        const QStringList stoppedAt = firstRow + QStringList{"caption 1/3 b.example", "end cancelled"};
        const QString cancelled = "INFO Update cancelled. Processed 1 of 3 accounts.";
        const QString afterCheck = "INFO Operation cancelled after quota check";

        QTest::newRow("no stop") << StopBy::Nothing << StopAt::BetweenAccounts
                                 << QStringList{"caption 0/3 a.example", "row 4: 10/100 ",
                                                "caption 1/3 b.example", "row 5: 0/0 refused",
                                                "caption 2/3 c.example", "row 6: 0/0 boom",
                                                "end completed"}
                                 << QStringList{"a.example", "b.example", "c.example"}
                                 << QStringList{"INFO (3/3) Connecting to c.example...",
                                                "ERROR Exception in ConnectAndGetQuota: boom",
                                                "INFO Update completed. Processed all 3 accounts."};
        const QList<std::pair<StopBy, const char*>> sources{{StopBy::SinkFlag, "stop flag"},
                                                            {StopBy::Token, "token"},
                                                            {StopBy::Interruption, "interruption"}};
        for (const auto& [by, name] : sources) {
            QTest::addRow("%s between accounts", name)
                << by << StopAt::BetweenAccounts << stoppedBefore << QStringList{"a.example"}
                << QStringList{"INFO Loop interrupted by cancellation request", cancelled};
            // The window's flag and the token keep the account from being contacted; the thread's
            // interruption request is looked at only once the check is over.
            QTest::addRow("%s before contact", name)
                << by << StopAt::BeforeContact << stoppedAt
                << (by == StopBy::Interruption ? QStringList{"a.example", "b.example"}
                                               : QStringList{"a.example"})
                << QStringList{afterCheck, cancelled};
            QTest::addRow("%s during the check", name)
                << by << StopAt::DuringCheck << stoppedAt << QStringList{"a.example", "b.example"}
                << QStringList{afterCheck, cancelled};
        }
    }
    void runsAndStops() {
        QFETCH(StopBy, stopBy);
        QFETCH(StopAt, stopAt);
        QFETCH(QStringList, reports);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, logLines);

        FakeSink sink;
        const TRefreshSnapshot snapshot = snapshotFor(std::make_shared<RefreshChannel>(&sink));
        QStringList contacted;
        std::atomic<QThread*> workerThread{nullptr};
        const auto stop = [&] {
            switch (stopBy) {
            case StopBy::SinkFlag:
                sink.cancel = true;
                break;
            case StopBy::Token:
                GlobalCancellationToken.load()->Cancel();
                break;
            case StopBy::Interruption:
                workerThread.load()->requestInterruption();
                break;
            case StopBy::Nothing:
                break;
            }
        };
        sink.onReport = [&](const QString& report) {
            if ((stopAt == StopAt::BetweenAccounts && report.startsWith("row 4")) ||
                (stopAt == StopAt::BeforeContact && report == "caption 1/3 b.example"))
                stop();
        };
        const QuotaCheck check = [&](const TMailAccount& a, TQuota& quota) {
            contacted << a.Host; // the test's thread waits for the worker meanwhile
            if (a.Host == "a.example") {
                quota = storageQuota(10, 100);
            } else if (a.Host == "b.example") {
                if (stopAt == StopAt::DuringCheck)
                    stop();
                quota.EndWithError = true;
                quota.Error = "refused";
            } else {
                throw TQiv2Error("boom");
            }
        };
        // Every shown result is recorded, before it is shown; a check a stop cut short is neither.
        QStringList recorded;
        const CheckRecorder record = [&](const TMailAccount& a, const TQuota& quota,
                                         const QString& errorText) {
            recorded << QStringLiteral("row %1: %2/%3 %4")
                            .arg(4 + snapshot.AccountsToProcess.indexOf(a))
                            .arg(quota.Used)
                            .arg(quota.Max)
                            .arg(errorText);
        };
        const LogTail log;
        const WorkerThread worker([&] {
            workerThread = QThread::currentThread();
            RefreshWorker(snapshot, check, record);
        });
        QVERIFY(QTest::qWaitFor([&] { return worker.isFinished(); }, 10000));

        QCOMPARE(sink.reports, reports);
        QCOMPARE(recorded, reports.filter(QRegularExpression("^row ")));
        QCOMPARE(contacted, checked);
        for (const QString& line : logLines)
            QVERIFY2(log.has(line), qPrintable(line + "\n" + log.text()));
        QVERIFY(!IsGloballyCancelled()); // the run leaves the token reset
    }

    // The window closes while the worker waits for it: the waiting report is still served, then the sink
    // may go at once; the worker ends on its own, asks nothing more of it and reports nothing more.
    void closedWhileAHandOverWaits() {
        auto sink = std::make_unique<FakeSink>();
        const auto channel = std::make_shared<RefreshChannel>(sink.get());
        const TRefreshSnapshot snapshot = snapshotFor(channel);
        const LogTail log;
        const WorkerThread worker([&] { RefreshWorker(snapshot, [](const TMailAccount&, TQuota&) {}); });
        // Not serving this thread's events, like a window busy closing.
        QDeadlineTimer deadline(10000);
        while (sink->waiting == 0 && !deadline.hasExpired())
            QThread::msleep(5);
        QCOMPARE(sink->waiting.load(), 1);

        channel->close();
        QCOMPARE(sink->reports, QStringList{"caption 0/3 a.example"});
        sink.reset();
        QVERIFY(QTest::qWaitFor([&] { return worker.isFinished(); }, 10000));

        for (const QString line : {"INFO Operation cancelled after quota check",
                                   "INFO Update cancelled. Processed 0 of 3 accounts."})
            QVERIFY2(log.has(line), qPrintable(line + "\n" + log.text()));
    }
};

QTEST_GUILESS_MAIN(TestRefreshWorker)
#include "tst_refresh_worker.moc"
