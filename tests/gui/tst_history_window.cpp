// The history in the main window: the row's tooltip, the history window (offscreen, grabbed, its range),
// and the forecast and server-alert notifications after a row update.
#include "GuiTestSupport.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "history/HistoryStore.h"
#include "ui/history/HistoryWindow.h"

#include <QChartView>
#include <QComboBox>
#include <QLineSeries>
#include <QTableView>
#include <QToolButton>
#include <QValueAxis>

namespace {

// 20 days of readings, one every 6 hours, growing 100 KB a day: 2975 KB of 3475 now, full in 5 days.
constexpr qint32 kUsedNow = 2975;
constexpr qint32 kLimit = 3475;

// Writes 80 successful readings six hours apart, reading i holding 1000 + 25·i KB: the last is
// 1000 + 25·79 = 2975 KB, equal to kUsedNow. At 25 KB a reading and four readings a day that is
// 100 KB a day, so the 500 KB left under kLimit gives the five days the tests expect.
void seedHistory(const TMailAccount& account, bool lastFailed) {
    THistoryStore store;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 80; ++i) {
        THistoryReading r;
        // The newest reading lands one minute before now and the oldest 79·6 = 474 hours earlier,
        // so every reading is in the past and all of them fit in a 90-day range.
        r.TimeMs = now - (79 - i) * 6 * kMsPerHour - 60'000;
        r.UsedKB = 1000 + 25 * i;
        r.LimitKB = kLimit;
        r.Ok = true;
        QVERIFY(store.Append(THistoryIdentity::Of(account), r));
    }
    // Adds one failed check after the readings, with an alert holding HTML tags, so that the
    // tooltip has a last error and an alert to show.
    if (lastFailed) {
        TQuota failed;
        failed.Alert = "Mailbox <b>almost</b> full";
        QVERIFY(store.AppendCheck(account, failed, "ERROR connecting to imap.example.com: refused"));
    }
}

} // namespace

// Each test opens the main window on a fresh history, or builds a history window on its own, and
// checks what is shown against the seeded readings.
class TestHistoryWindow : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture f;
    // The quota given here is the last seeded reading, so the row and its history agree.
    const TMailAccount alice = makeAccount("imap.example.com", "alice", kUsedNow, kLimit);

    // Removes every history.sqlite* file first, so only this call's readings are in the store. The
    // second account, bob, gets no readings at all.
    bool openWithHistory(bool lastFailed) {
        for (const QString& name : QDir(home.dataFolder()).entryList({"history.sqlite*"}, QDir::Files))
            QFile::remove(home.dataFolder() + '/' + name);
        seedHistory(alice, lastFailed);
        TConfigData settings;
        settings.OccupationThreshold = 95;
        return openWith(f, {alice, makeAccount("other.example", "bob")}, settings);
    }
    // Reads the tooltip of the host column in the given row of the grid's model.
    QString toolTip(int row) const {
        return f.grid()->Model()->data(f.grid()->Model()->index(row, colHost), Qt::ToolTipRole).toString();
    }

private slots:
    void cleanup() { f.close(); }

    void toolTip_data() {
        QTest::addColumn<bool>("lastFailed");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("last check succeeded")
            << false
            << QStringList{"imap.example.com", "User: alice",
                           "Last check: ", "Last successful check: ", "Forecast: full in about 5 days"}
            << QStringList{"(failed)", "Last error", "Server alert"};
        // The alert appears escaped, and its raw tags must not, so the tooltip does not render the
        // server's markup.
        QTest::newRow("last check failed")
            << true
            << QStringList{"Last check: ", " (failed)",
                           "Last error: ERROR connecting to imap.example.com: refused",
                           "Server alert: Mailbox &lt;b&gt;almost&lt;/b&gt; full",
                           "Forecast: full in about 5 days"}
            << QStringList{"<b>almost"};
    }
    void toolTip() {
        QFETCH(bool, lastFailed);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        QVERIFY(openWithHistory(lastFailed));
        const QString tip = toolTip(0);
        for (const QString& line : lines)
            QVERIFY2(tip.contains(line), qPrintable(tip));
        for (const QString& text : absent)
            QVERIFY2(!tip.contains(text), qPrintable(tip));
        // An account without readings still says who it is.
        const QString other = toolTip(1);
        QVERIFY2(other.contains("Last check: never") && other.contains("Forecast: none"), qPrintable(other));
    }

    // Ctrl+H opens the history window for the selected first row.
    void historyWindow() {
        QVERIFY(openWithHistory(false));
        f.click(0);
        f.key(Qt::Key_H, Qt::ControlModifier);
        auto* window = f.form->findChild<THistoryWindow*>();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->windowTitle().contains("alice @ imap.example.com"));
        // The default range of 90 days holds all 80 readings, which span about 20 days.
        QCOMPARE(window->RangeDays(), 90);
        QCOMPARE(window->Readings().size(), 80);
        QCOMPARE(window->Forecast(), (TForecast{TForecast::InDays, 5}));
        auto* chart = window->findChild<QChartView*>("chtHistory");
        QCOMPARE(chart->chart()->series().size(), 3); // used, limit, forecast
        const auto* used = qobject_cast<QLineSeries*>(chart->chart()->series().at(0));
        QCOMPARE(used->count(), 80);
        const auto* forecast = qobject_cast<QLineSeries*>(chart->chart()->series().at(2));
        QCOMPARE(forecast->pen().style(), Qt::DashLine);
        // The forecast line ends at the limit in MB: 3475 / 1024 ≈ 3.39.
        QCOMPARE(forecast->at(1).y(), kLimit / 1024.0);
        auto* table = window->findChild<QTableView*>("grdReadings");
        QCOMPARE(table->model()->rowCount(), 80);
        // Newest first.
        QCOMPARE(table->model()->index(0, 1).data().toString(), QString("2.91 MB"));

        // Samples every fourth pixel. More than eight distinct colours shows that the window drew
        // its chart and table.
        const QImage before = window->grab().toImage();
        QSet<QRgb> colours;
        for (int y = 0; y < before.height(); y += 4)
            for (int x = 0; x < before.width(); x += 4)
                colours.insert(before.pixel(x, y));
        QVERIFY2(colours.size() > 8, "the window drew its chart and table");

        window->findChild<QComboBox*>("cmbRange")->setCurrentIndex(0);
        QCOMPARE(window->RangeDays(), 7);
        // In seven days the newest 28 readings fit, the oldest of them 27·6 hours + 1 minute ago.
        // The 29th reading would be 168 hours + 1 minute old, just past seven days.
        QCOMPARE(table->model()->rowCount(), 28);
        QCOMPARE(qobject_cast<QLineSeries*>(chart->chart()->series().at(0))->count(), 28);
        QVERIFY(window->grab().toImage() != before);
        // The forecast still looks at 30 days.
        QCOMPARE(window->Forecast(), (TForecast{TForecast::InDays, 5}));

        // The drawer's command opens the current account's window in its place.
        f.find<QToolButton>("btnDrwHistory")->click();
        // Exactly one history window remains after the click.
        QTRY_COMPARE(f.form->findChildren<THistoryWindow*>().size(), 1);
    }

    // The size axis in the grid's unit that fits the largest reading, with round ticks from 0 just above it;
    // the table's columns as wide as their texts, none wrapped.
    void axisAndColumns_data() {
        QTest::addColumn<qint32>("usedKB");
        QTest::addColumn<qint32>("limitKB");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<double>("top"); // the axis' end
        QTest::addColumn<int>("ticks");
        // 3475 KB ≈ 3.39 MB, so the axis runs from 0 to 4 in five ticks of 1.
        QTest::newRow("a few MB") << 2975 << 3475 << "MB" << 4.0 << 5;
        // 10485760 KB is 10 GB, so the axis runs from 0 to 12.5 in six ticks of 2.5.
        QTest::newRow("GB, not 11264 MB") << 8912896 << 10485760 << "GB" << 12.5 << 6;
        // 700 KB stays in KB, so the axis runs from 0 to 800 in five ticks of 200.
        QTest::newRow("under a MB") << 300 << 700 << "KB" << 800.0 << 5;
        // 1000000000 KB ≈ 953.7 GB, so the axis runs from 0 to 1250 in six ticks of 250.
        QTest::newRow("near a TB") << 900000000 << 1000000000 << "GB" << 1250.0 << 6;
    }
    void axisAndColumns() {
        QFETCH(qint32, usedKB);
        QFETCH(qint32, limitKB);
        QFETCH(QString, unit);
        QFETCH(double, top);
        QFETCH(int, ticks);
        // An account of its own for each row: the readings of the others stay in the store.
        const TMailAccount account =
            makeAccount("sizes.example", QString::fromLatin1(QTest::currentDataTag()), usedKB, limitKB);
        // A single reading an hour old is enough to set the axis and fill one row of the table.
        THistoryStore store;
        THistoryReading r;
        r.TimeMs = QDateTime::currentMSecsSinceEpoch() - kMsPerHour;
        r.UsedKB = usedKB;
        r.LimitKB = limitKB;
        r.Ok = true;
        QVERIFY(store.Append(THistoryIdentity::Of(account), r));
        // Built straight from the account, without the main window.
        THistoryWindow window(account);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QChart* chart = window.findChild<QChartView*>("chtHistory")->chart();
        const auto* axis = qobject_cast<QValueAxis*>(chart->axes(Qt::Vertical).value(0));
        QVERIFY(axis);
        QCOMPARE(axis->titleText(), unit);
        QCOMPARE(axis->min(), 0.0);
        QCOMPARE(axis->max(), top);
        QCOMPARE(axis->tickCount(), ticks);
        QCOMPARE(qobject_cast<QLineSeries*>(chart->series().at(0))->name(), "Used (" + unit + ")");
        auto* table = window.findChild<QTableView*>("grdReadings");
        QVERIFY(!table->wordWrap());
        // Each of the first three columns must be wider than the text of its first row.
        for (int column = 0; column < 3; ++column) {
            const QString text = table->model()->index(0, column).data().toString();
            QVERIFY2(table->columnWidth(column) > table->fontMetrics().horizontalAdvance(text),
                     qPrintable(text));
        }
    }

    // The two-line alert must give one server notification per line, then the forecast
    // notification, each named by user@host:993.
    void notifications() {
        QVERIFY(openWithHistory(false));
        TQuota q = storageQuota(kUsedNow, kLimit);
        q.Alert = "Quota warning\nSecond notice";
        f.form->UI_UpdateRow(0, q, QString());
        QStringList titles;
        for (const auto& shown : f.platform.notifier->shown)
            titles << shown.title + "|" + shown.name + "|" + shown.body;
        QCOMPARE(titles,
                 (QStringList{"Mail server alert|ServerAlert_alice@imap.example.com:993|imap.example.com "
                              "(alice)\r\nQuota warning",
                              "Mail server alert|ServerAlert_alice@imap.example.com:993|imap.example.com "
                              "(alice)\r\nSecond notice",
                              "Mailbox filling up|ForecastAlert_alice@imap.example.com:993|imap.example.com "
                              "(alice)\r\nfull in "
                              "about 5 days"}));
        // The same texts and forecast again: nothing new.
        f.form->UI_UpdateRow(0, q, QString());
        // The count stays at three after the repeated update.
        QCOMPARE(f.platform.notifier->shown.size(), 3);

        // [Forecast] AlertDays 0 turns the forecast alert off.
        home.writeConfig("[Forecast]\nAlertDays=0\n");
        // Reopening makes the window read the config just written.
        QVERIFY(openWithHistory(false));
        // With the alert cleared, no server alert is due, so an empty list shows that the forecast
        // alert was off too.
        q.Alert.clear();
        f.form->UI_UpdateRow(0, q, QString());
        QVERIFY(f.platform.notifier->shown.isEmpty());
        // Empties the config again, since cleanup only closes the window.
        home.writeConfig("");
    }
};

QTEST_MAIN(TestHistoryWindow)
#include "tst_history_window.moc"
