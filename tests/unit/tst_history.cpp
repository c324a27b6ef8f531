// The readings store (identity, WAL, retention, a damaged file, two writing processes), the forecast as a
// table of series, and qiv2-cli history's formats.
#include "LogTail.h"
#include "TestAccounts.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "cli/HistoryReport.h"
#include "history/Forecast.h"
#include "history/HistoryStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace {

constexpr qint64 kNow = 1'800'000'000'000; // a fixed "now", in ms

// One successful reading `daysAgo` before kNow.
THistoryReading at(double daysAgo, qint64 used, qint64 limit, bool ok = true) {
    THistoryReading r;
    r.TimeMs = kNow - qint64(daysAgo * kMsPerDay);
    r.UsedKB = used;
    r.LimitKB = limit;
    r.Ok = ok;
    if (!ok)
        r.Error = "ERROR connecting to imap.example: refused";
    return r;
}

// One reading a day for the last `days` days, ending now, used = f(day index from the first).
QList<THistoryReading> daily(int days, qint64 limit, const std::function<qint64(int)>& used) {
    QList<THistoryReading> list;
    for (int d = 0; d < days; ++d)
        list << at(days - 1 - d, used(d), limit);
    return list;
}

// Many readings in one transaction, through the store's own tables and triggers (the store made them).
void addAtOnce(const QString& path, const QList<THistoryRow>& rows) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("atOnce"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QVERIFY(db.transaction());
        QSqlQuery q(db);
        QVERIFY(
            q.prepare("INSERT INTO readings (host, port, user, time, used_kb, limit_kb, ok, error, alert) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, '', '')"));
        for (const auto& [id, r] : rows) {
            for (const QVariant& v :
                 {QVariant(id.Host), QVariant(id.Port), QVariant(id.User), QVariant(r.TimeMs),
                  QVariant(r.UsedKB), QVariant(r.LimitKB), QVariant(r.Ok ? 1 : 0)})
                q.addBindValue(v);
            QVERIFY(q.exec());
        }
        QVERIFY(db.commit());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("atOnce"));
}

// The store's fit sums from sinceMs to nowMs against those of the readings it holds (which grow without a
// clean-up, so the fit starts at the first).
void expectSums(THistoryStore& store, const THistoryIdentity& id, qint64 sinceMs, qint64 nowMs) {
    qint64 first = LLONG_MAX, last = 0;
    QList<THistoryReading> counted;
    for (const THistoryReading& r : store.Readings(id, sinceMs)) {
        if (r.Ok && r.LimitKB > 0 && r.TimeMs <= nowMs) {
            counted << r;
            first = std::min(first, r.TimeMs);
            last = std::max(last, r.TimeMs);
        }
    }
    TFitSums want;
    for (const THistoryReading& r : counted) {
        const double x = double(r.TimeMs - first) / kMsPerDay;
        ++want.Count;
        want.Sx += x;
        want.Sy += r.UsedKB;
        want.Sxx += x * x;
        want.Sxy += x * r.UsedKB;
    }
    const TFitSums got = store.FitSums(id, sinceMs, nowMs);
    QCOMPARE(got.Count, want.Count);
    QCOMPARE(got.FirstMs, first);
    QCOMPARE(got.LastMs, last);
    QVERIFY(qAbs(got.Sx - want.Sx) < 1e-9 * want.Sx);
    QVERIFY(qAbs(got.Sy - want.Sy) < 1e-9 * want.Sy);
    QVERIFY(qAbs(got.Sxx - want.Sxx) < 1e-9 * want.Sxx);
    QVERIFY(qAbs(got.Sxy - want.Sxy) < 1e-9 * want.Sxy);
}

} // namespace

class TestHistory : public QObject {
    Q_OBJECT

    // One home for the whole run, since the log stays where it was opened; each test starts without a
    // history.
    TestHome m_home;

private slots:
    void init() {
        QDir folder(m_home.dataFolder());
        folder.mkpath(QStringLiteral("."));
        for (const QString& name : folder.entryList({"history.sqlite*"}, QDir::Files))
            QVERIFY(folder.remove(name));
    }

    void forecast_data() {
        QTest::addColumn<QList<THistoryReading>>("readings");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("text");

        // 100 KB + 10 a day over ten days reaches 190 now and the limit 300 in 11 more days.
        const auto growth = daily(10, 300, [](int d) { return 100 + 10 * d; });
        QTest::newRow("linear growth") << growth << int(TForecast::InDays) << 11 << "full in about 11 days";
        QTest::newRow("one day") << daily(5, 600, [](int d) { return 100 + 100 * d; })
                                 << int(TForecast::InDays) << 1 << "full in about 1 day";
        QTest::newRow("flat") << daily(10, 300, [](int) { return 150; }) << int(TForecast::None) << 0 << "";
        QTest::newRow("shrinking") << daily(10, 300, [](int d) { return 200 - 5 * d; })
                                   << int(TForecast::None) << 0 << "";
        QTest::newRow("no limit") << daily(10, 0, [](int d) { return 100 + 10 * d; }) << int(TForecast::None)
                                  << 0 << "";
        QTest::newRow("too few points")
            << QList{at(2, 100, 300), at(0, 120, 300)} << int(TForecast::None) << 0 << "";
        QTest::newRow("under a day") << QList{at(0.5, 100, 300), at(0.3, 110, 300), at(0, 120, 300)}
                                     << int(TForecast::None) << 0 << "";
        // Fast growth to 500, a clean-up to 200, then 10 a day: only the readings after the drop count.
        QList<THistoryReading> cleanUp;
        for (int d = 0; d < 6; ++d)
            cleanUp << at(9 - d, 100 + 100 * d, 1000);
        for (int d = 6; d < 10; ++d)
            cleanUp << at(9 - d, 200 + 10 * (d - 6), 1000);
        QTest::newRow("clean-up drop") << cleanUp << int(TForecast::InDays) << 77 << "full in about 77 days";
        QTest::newRow("full already")
            << QList{at(1, 900, 1000), at(0, 1000, 1000)} << int(TForecast::Full) << 0 << "full now";
        QTest::newRow("more than a year") << daily(10, 1000, [](int d) { return 100 + d; })
                                          << int(TForecast::NotWithinYear) << 891 << "not within a year";
        // Growth before the 30-day window, flat inside it.
        auto old = daily(10, 300, [](int) { return 150; });
        for (int d = 0; d < 5; ++d)
            old.prepend(at(40 + d, 140 - 10 * d, 300));
        QTest::newRow("older than 30 days") << old << int(TForecast::None) << 0 << "";
        // Failed checks carry 0 used: neither a clean-up nor a point of the line.
        auto failures = growth;
        failures.insert(5, at(4.5, 0, 0, false));
        failures.append(at(0, 0, 0, false));
        QTest::newRow("failed checks") << failures << int(TForecast::InDays) << 11 << "full in about 11 days";
        // The server announces no limit any more: nothing to be full against.
        auto dropped = growth;
        dropped.last().LimitKB = 0;
        QTest::newRow("limit dropped") << dropped << int(TForecast::None) << 0 << "";
        // Growth the day after, whose reading is dated on (the clock was ahead): not counted yet.
        auto ahead = daily(10, 300, [](int) { return 150; });
        ahead.append(at(-1, 299, 300));
        QTest::newRow("a reading in the future") << ahead << int(TForecast::None) << 0 << "";
        auto dropNow = growth;
        dropNow.last().UsedKB = 50;
        QTest::newRow("a clean-up in the newest reading") << dropNow << int(TForecast::None) << 0 << "";
    }
    void forecast() {
        QFETCH(QList<THistoryReading>, readings);
        QFETCH(int, kind);
        QFETCH(int, days);
        QFETCH(QString, text);
        const TForecast f = ForecastFull(readings, kNow);
        QCOMPARE(int(f.kind), kind);
        QCOMPARE(f.Days, days);
        QCOMPARE(ForecastText(f), text);
        // The store's own sums give the same.
        THistoryStore store;
        const THistoryIdentity id{"imap.example", 993, "alice"};
        for (const THistoryReading& r : readings)
            QVERIFY(store.Append(id, r));
        QCOMPARE(ForecastFor(id, store, kNow), f);
        // A report made before its check's reading is written: the same from the store's sums without the
        // newest reading and that reading at hand.
        if (readings.last().TimeMs == kNow) {
            const THistoryIdentity before{"imap.example", 993, "bob"};
            for (const THistoryReading& r : readings.first(readings.size() - 1))
                QVERIFY(store.Append(before, r));
            const TFitSums kept = store.FitSums(before, kNow - kForecastWindowDays * kMsPerDay, kNow);
            QCOMPARE(ForecastWithReading(kept, readings.last(), kNow), f);
        }
    }

    // Dense readings over hours the store sums ahead and partial hours it reads one by one, before and after
    // thinning deletes most of them: the store's sums are those of the readings it holds.
    void fitSumsFollowTheReadings() {
        const qint64 now = kNow - 1'234'567; // not on an hour
        const THistoryIdentity id{"imap.example", 993, "alice"};
        THistoryStore store;
        for (int i = 0; i < 720; ++i) {
            THistoryReading r = at(0, 1000 + 3 * i + i % 5, 100000, i % 11 != 0);
            r.TimeMs = now - qint64(i) * 7 * 60'000 - i % 3;
            QVERIFY(store.Append(id, r));
        }
        expectSums(store, id, now - 30 * kMsPerDay, now);
        QVERIFY(store.ApplyRetention(now + 32 * kMsPerDay, true)); // thins every reading to one an hour
        QCOMPARE_LT(store.Readings(id, 0).size(), 100);
        expectSums(store, id, now - 30 * kMsPerDay, now);
    }

    // The clock was four days ahead for one check, then set right: the reading dated ahead follows, in time,
    // readings added after it, against which it is a clean-up. Every forecast (the store's, and one
    // computed from the readings) starts the line there, also in a file whose marks an older program left.
    void forecastsAgreeWhateverTheClockDid() {
        const THistoryIdentity id{"imap.example", 993, "alice"};
        THistoryStore store;
        auto add = [&](int day) {
            // 100 KB + 20 a day, but the reading dated day 14 was made on day 10.
            THistoryReading r = at(19 - day, 100 + 20 * (day == 14 ? 10 : day), 1000);
            QVERIFY(store.Append(id, r));
        };
        for (int day = 0; day < 10; ++day)
            add(day);
        add(14);
        for (int day = 10; day < 20; ++day) {
            if (day != 14)
                add(day);
        }
        // The line from day 14 (300 KB) through days 15 to 19 (400 to 480 KB) reaches 1000 KB in 16 days.
        const TForecast want = ForecastFull(store.Readings(id, 0), kNow);
        QCOMPARE(int(want.kind), int(TForecast::InDays));
        QCOMPARE(want.Days, 16);
        QCOMPARE(ForecastFor(id, store, kNow), want);

        // Marks as a program that set them only when a reading was added left them.
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(THistoryStore::GetHistoryFilePath());
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec("UPDATE readings SET cleanup = 0"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
        QVERIFY(ForecastFor(id, store, kNow) != want);
        QVERIFY(store.ApplyRetention(kNow, true));
        QCOMPARE(ForecastFor(id, store, kNow), want);
    }

    // Host case and spaces, the time-out or the list position never split a series; another user does.
    void identityAndFile() {
        THistoryStore store;
        TMailAccount a = testAccount(" IMAP.Example.COM ", "alice", 993);
        TQuota q = storageQuota(10, 100);
        q.Alert = "Quota warning";
        QVERIFY(store.AppendCheck(a, q, QString()));
        a.Timeout_Seconds = 99;
        QVERIFY(store.AppendCheck(a, TQuota(), "ERROR getting quota: timed out"));
        QVERIFY(store.AppendCheck(testAccount("imap.example.com", "bob", 993), q, QString()));

        const THistoryIdentity alice = THistoryIdentity::Of(testAccount("imap.example.com", "alice", 993));
        const QList<THistoryReading> readings = store.Readings(alice, 0);
        QCOMPARE(readings.size(), 2);
        QCOMPARE(readings[0].UsedKB, 10);
        QCOMPARE(readings[0].Alert, QString("Quota warning"));
        QVERIFY(!readings[1].Ok);
        QCOMPARE(readings[1].Error, QString("ERROR getting quota: timed out"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(store.Last(alice, now)->Error, readings[1].Error);
        QCOMPARE(store.Last(alice, now, true)->TimeMs, readings[0].TimeMs);
        QCOMPARE(
            store.Readings(THistoryIdentity::Of(testAccount("imap.example.com", "alice", 143)), 0).size(), 0);
        QCOMPARE(store.AllReadings({"IMAP.EXAMPLE.COM"}, 0).size(), 3);
        QCOMPARE(store.AllReadings({"other.example"}, 0).size(), 0);

        const QString path = THistoryStore::GetHistoryFilePath();
        QCOMPARE(posixMode(path), 0600);
        QCOMPARE(posixMode(path + "-wal"), 0600);
        QVERIFY2(QFile::exists(path + "-wal"), "the store writes in WAL mode");
    }

    // A file from before the resources were kept: read as it is, then given the column once, every reading
    // kept; a reading's resources come back as they went in.
    void oldFileMigratedWithoutLoss() {
        const QString path = THistoryStore::GetHistoryFilePath();
        const THistoryIdentity id{"imap.example", 993, "alice"};
        {
            THistoryStore store;
            QVERIFY(store.Append(id, at(2, 100, 1000)));
            QVERIFY(store.Append(id, at(1, 0, 0, false)));
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("ALTER TABLE readings DROP COLUMN resources"));
            QVERIFY(q.exec("PRAGMA user_version = 0"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));

        {
            THistoryStore reader(path, THistoryStore::ReadOnly);
            const QList<THistoryReading> old = reader.Readings(id, 0);
            QCOMPARE(old.size(), 2);
            QCOMPARE(old[0].UsedKB, 100);
            QVERIFY(old[0].Resources.isEmpty());
        }
        THistoryStore store;
        THistoryReading messages = at(0, 50, 1000);
        messages.Resources = {{"User quota", "STORAGE", 50, 1000}, {"User quota", "MESSAGE", 9, 10}};
        QVERIFY(store.Append(id, messages));
        const QList<THistoryReading> all = store.Readings(id, 0);
        QCOMPARE(all.size(), 3);
        QCOMPARE(all[0].UsedKB, 100);
        QVERIFY(!all[1].Ok);
        QCOMPARE(all[2].Resources, messages.Resources);
        QVERIFY(HeadlineIsMessages(all[2].Quota()));
        QCOMPARE(store.Last(id, kNow, true)->Resources, messages.Resources);
    }

    // The forecast is the headline's: a mailbox whose message count nears its limit while its storage stays
    // low is forecast to be full when the count reaches the limit.
    void messageForecastFollowsTheHeadline() {
        const THistoryIdentity id{"imap.example", 993, "alice"};
        THistoryStore store;
        for (int d = 0; d < 6; ++d) {
            THistoryReading r = at(5 - d, 100, 1000); // storage flat at 10 %
            r.Resources = {{"", "STORAGE", 100, 1000}, {"", "MESSAGE", 500 + 50 * d, 1000}};
            QVERIFY(store.Append(id, r));
        }
        // 750 messages now, 50 more a day: full in 5 days.
        QCOMPARE(ForecastFor(id, store, kNow), (TForecast{TForecast::InDays, 5}));
        // The storage alone would give none (it does not grow).
        QCOMPARE(ForecastFromSums(store.FitSums(id, kNow - kForecastWindowDays * kMsPerDay, kNow), kNow),
                 TForecast());
        // Once the storage is the fuller again, its forecast is the one.
        THistoryReading r = at(0, 950, 1000);
        r.TimeMs += 60'000;
        r.Resources = {{"", "STORAGE", 950, 1000}, {"", "MESSAGE", 760, 1000}};
        QVERIFY(store.Append(id, r));
        QCOMPARE(ForecastFor(id, store, kNow + 60'000).kind, TForecast::InDays);
        QVERIFY(!HeadlineIsMessages(store.Last(id, kNow + 60'000, true)->Quota()));
    }

    void retention() {
        THistoryStore store;
        const THistoryIdentity id{"imap.example", 993, "alice"};
        const qint64 hourStart = kNow - 100 * kMsPerDay - (kNow - 100 * kMsPerDay) % kMsPerHour;
        auto add = [&](qint64 time, qint64 used) {
            THistoryReading r;
            r.TimeMs = time;
            r.UsedKB = used;
            r.LimitKB = 1000;
            r.Ok = true;
            QVERIFY(store.Append(id, r));
        };
        add(kNow - 401 * kMsPerDay, 1); // gone
        add(hourStart + 60'000, 5);     // one hour, 100 days ago: only the highest stays
        add(hourStart + 120'000, 9);
        add(hourStart + 180'000, 7);
        add(hourStart + kMsPerHour + 60'000, 3); // the next hour keeps its own
        for (int i = 0; i < 3; ++i)
            add(kNow - 10 * kMsPerDay + i * 60'000, 20 + i); // recent: every reading stays
        QVERIFY(store.AllReadings({"imap.example"}, kNow - 500 * kMsPerDay).size() == 8);

        QVERIFY(store.ApplyRetention(kNow));
        QList<qint64> used;
        for (const THistoryRow& row : store.AllReadings({}, 0))
            used << row.Reading.UsedKB;
        QCOMPARE(used, (QList<qint64>{9, 3, 20, 21, 22}));

        // At most once a day: a second pass within the day leaves a new duplicate alone, a day later not.
        add(hourStart + 240'000, 1);
        QVERIFY(store.ApplyRetention(kNow + kMsPerHour));
        QCOMPARE(store.AllReadings({}, 0).size(), 6);
        QVERIFY(store.ApplyRetention(kNow + kMsPerDay));
        QCOMPARE(store.AllReadings({}, 0).size(), 5);
    }

    // A reading dated in the future (the clock was ahead) is not the last check, which it would otherwise
    // stay until that date, hiding every real one.
    void futureReadingIsNotTheLastCheck() {
        const TMailAccount account = testAccount("imap.example", "alice", 993);
        const THistoryIdentity id = THistoryIdentity::Of(account);
        THistoryStore store;
        THistoryReading ahead = at(-100, 700, 1000);
        ahead.Alert = "From the future";
        QVERIFY(store.Append(id, ahead));
        QVERIFY(store.Append(id, at(1, 500, 1000)));
        QVERIFY(store.Append(id, at(0.5, 0, 0, false)));

        QCOMPARE(store.Last(id, kNow)->TimeMs, at(0.5, 0, 0).TimeMs);
        QCOMPARE(store.Last(id, kNow, true)->TimeMs, at(1, 0, 0).TimeMs);
        auto when = [](double daysAgo) {
            return QDateTime::fromMSecsSinceEpoch(at(daysAgo, 0, 0).TimeMs).toString("yyyy-MM-dd hh:mm");
        };
        const QStringList lines = HistoryToolTipLines(account, store, kNow);
        QCOMPARE(lines.mid(2, 3),
                 (QStringList{"Last check: " + when(0.5) + " (failed)", "Last successful check: " + when(1),
                              "Last error: ERROR connecting to imap.example: refused"}));
        QVERIFY(!lines.join('\n').contains("From the future"));
        // Its time come, it is the last.
        QCOMPARE(store.Last(id, ahead.TimeMs)->Alert, ahead.Alert);
    }

    // A file as a host checking every 5 minutes grows it: thinned in many short writes, while two more
    // processes add readings, none of them refused. Kept: nothing older than 400 days, the highest used of
    // each hour older than 30 days, every younger reading; the forecast sums stay those of the readings.
    // A pass told to stop leaves the rest to the next, which it does not count as done for the day.
    void thinningInShortWrites() {
        const QString path = THistoryStore::GetHistoryFilePath();
        THistoryStore store;
        QVERIFY(store.Readings({"imap.example", 993, "none"}, 0).isEmpty()); // creates the file
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<THistoryRow> rows;
        const QStringList users{"a", "b", "c"};
        for (const QString& user : users) {
            const THistoryIdentity id{"imap.example", 993, user};
            THistoryReading old = at(0, 1, 1000);
            for (old.TimeMs = now - 402 * kMsPerDay; old.TimeMs < now - 401 * kMsPerDay; old.TimeMs += 60'000)
                rows.append({id, old});
            int i = 0;
            for (qint64 t = now - 45 * kMsPerDay; t < now - 25 * kMsPerDay; t += 5 * 60'000, ++i) {
                // Growing, never by a clean-up's drop, the highest of an hour anywhere in it; a failed
                // check now and then.
                THistoryReading r = at(0, 500'000 + 10 * i + (i * 7919) % 97, 1'000'000);
                r.TimeMs = t + (i * 31) % 1000;
                if (i % 13 == 0) {
                    r = at(0, 0, 0, false);
                    r.TimeMs = t;
                }
                rows.append({id, r});
            }
        }
        addAtOnce(path, rows);
        const qint64 thinBefore = now - 30 * kMsPerDay;
        QList<THistoryRow> kept;
        QHash<QString, qsizetype> highest; // of an account's hour: its place in kept
        for (const THistoryRow& row : rows) {
            const qint64 t = row.Reading.TimeMs;
            if (t < now - 400 * kMsPerDay)
                continue;
            if (t >= thinBefore) {
                kept << row;
                continue;
            }
            const QString hour = row.Identity.User + '/' + QString::number(t / kMsPerHour);
            if (!highest.contains(hour)) {
                highest.insert(hour, kept.size());
                kept << row;
            } else if (row.Reading.UsedKB > kept[highest[hour]].Reading.UsedKB) {
                kept[highest[hour]] = row;
            }
        }
        std::sort(kept.begin(), kept.end(), [](const THistoryRow& x, const THistoryRow& y) {
            return std::tie(x.Identity.User, x.Reading.TimeMs) < std::tie(y.Identity.User, y.Reading.TimeMs);
        });

        // Stopped early: unfinished, and the next pass of the same day still goes on.
        int asked = 0;
        const TRetentionPass stopped = store.ApplyRetention(now, false, [&] { return ++asked < 3; });
        QVERIFY(stopped.Ok);
        QVERIFY(!stopped.Finished);

        // The other writers under way when the thinning starts.
        QProcess writerA, writerB;
        writerA.start(QIV2_HISTORY_WRITER, {path, "writer-a", "1000"});
        writerB.start(QIV2_HISTORY_WRITER, {path, "writer-b", "1000"});
        QTRY_VERIFY_WITH_TIMEOUT(!store.Readings({"imap.example", 993, "writer-a"}, 0).isEmpty() &&
                                     !store.Readings({"imap.example", 993, "writer-b"}, 0).isEmpty(),
                                 60000);
        const TRetentionPass pass = store.ApplyRetention(now);
        QVERIFY(pass.Ok);
        QVERIFY(pass.Finished);
        for (QProcess* p : {&writerA, &writerB}) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
        for (const char* user : {"writer-a", "writer-b"})
            QCOMPARE(store.Readings({"imap.example", 993, user}, 0).size(), 1000);

        QList<THistoryRow> held;
        for (const THistoryRow& row : store.AllReadings({}, 0))
            if (!row.Identity.User.startsWith("writer"))
                held << row;
        QCOMPARE(held.size(), kept.size());
        for (qsizetype i = 0; i < held.size(); ++i) {
            QCOMPARE(held[i].Identity.User, kept[i].Identity.User);
            QCOMPARE(held[i].Reading.TimeMs, kept[i].Reading.TimeMs);
            QCOMPARE(held[i].Reading.UsedKB, kept[i].Reading.UsedKB);
        }
        for (const QString& user : users)
            expectSums(store, {"imap.example", 993, user}, now - 50 * kMsPerDay, now);
        // Done for the day.
        QCOMPARE(store.ApplyRetention(now + kMsPerHour).Writes, 0);
    }

    // Twice, as within one second: each damaged file keeps a name of its own.
    void damagedFileIsKeptAside() {
        const QString path = THistoryStore::GetHistoryFilePath();
        QList<QByteArray> garbage;
        for (int round = 0; round < 2; ++round) {
            garbage << QByteArray("this is no database " + QByteArray::number(round) + "\n").repeated(500);
            {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(garbage.last());
            }
            const LogTail log;
            THistoryStore store;
            QVERIFY(store.AppendCheck(testAccount("imap.example", "alice", 993), TQuota(), QString()));
            QCOMPARE(store.AllReadings({}, 0).size(), 1);
            QCOMPARE(log.text().count("[WARN]"), 1);
            QVERIFY(log.text().contains("is damaged; it is kept aside and a new one started"));
        }
        QList<QByteArray> kept;
        for (const QString& name :
             QDir(m_home.dataFolder()).entryList({"history.sqlite.unreadable.*"}, QDir::Files, QDir::Name)) {
            QFile file(m_home.dataFolder() + '/' + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            kept << file.readAll();
        }
        std::sort(kept.begin(), kept.end());
        QCOMPARE(kept, garbage);
    }

    // Nothing to open: one WARN line and no reading, never an exception or a stop.
    void unwritableHistory() {
        const LogTail log;
        THistoryStore store(m_home.dataFolder() + "/no/such/folder/history.sqlite");
        QVERIFY(!store.AppendCheck(testAccount("imap.example", "alice", 993), TQuota(), QString()));
        QCOMPARE(log.text().count("[WARN]"), 1);
        QVERIFY(store.Readings({"imap.example", 993, "alice"}, 0).isEmpty());
    }

    void twoProcessesWriteAtOnce() {
        const QString path = THistoryStore::GetHistoryFilePath();
        THistoryStore store; // this process writes too
        QProcess a, b;
        a.start(QIV2_HISTORY_WRITER, {path, "a", "300"});
        b.start(QIV2_HISTORY_WRITER, {path, "b", "300"});
        for (int i = 0; i < 100; ++i)
            QVERIFY(store.AppendCheck(testAccount("imap.example", "c", 993), TQuota(), QString()));
        for (QProcess* p : {&a, &b}) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
        for (const auto& [user, count] : {std::pair{"a", 300}, std::pair{"b", 300}, std::pair{"c", 100}})
            QCOMPARE(store.Readings({"imap.example", 993, user}, 0).size(), count);
    }

    void cliFormats() {
        THistoryReading ok = at(0, 512, 1024);
        ok.TimeMs = 1'700'000'000'000;
        ok.Alert = "Over, \"quota\"";
        THistoryReading failed = at(0, 0, 0, false);
        failed.TimeMs = ok.TimeMs + 300'000;
        const QList<THistoryRow> rows{{{"imap.example", 993, "alice"}, ok},
                                      {{"imap.example", 993, "alice"}, failed}};

        const QJsonArray json =
            QJsonDocument::fromJson(FormatHistoryReport(THistoryFormat::Json, rows).toUtf8()).array();
        QCOMPARE(json.size(), 2);
        QCOMPARE(json[0].toObject(),
                 (QJsonObject{
                     {"host", "imap.example"},
                     {"port", 993},
                     {"user", "alice"},
                     {"time", "2023-11-14T22:13:20Z"},
                     {"used_kb", 512},
                     {"limit_kb", 1024},
                     {"headline", "STORAGE"},
                     {"resources", QJsonArray{QJsonObject{
                                       {"root", ""}, {"name", "STORAGE"}, {"usage", 512}, {"limit", 1024}}}},
                     {"ok", true},
                     {"error", QJsonValue()},
                     {"alert", "Over, \"quota\""}}));
        QCOMPARE(json[1]["ok"], QJsonValue(false));
        QCOMPARE(json[1]["error"], QJsonValue(failed.Error));
        QVERIFY(json[1]["alert"].isNull());

        QCOMPARE(
            FormatHistoryReport(THistoryFormat::Csv, rows),
            QString("host,port,user,time,used_kb,limit_kb,ok,error,alert\r\n"
                    "imap.example,993,alice,2023-11-14T22:13:20Z,512,1024,true,,\"Over, \"\"quota\"\"\"\r\n"
                    "imap.example,993,alice,2023-11-14T22:18:20Z,0,0,false,"
                    "ERROR connecting to imap.example: refused,\r\n"));

        const QStringList table = FormatHistoryReport(THistoryFormat::Table, rows).split('\n');
        QVERIFY(table[0].startsWith("Host"));
        QVERIFY(table[1].contains("512.00 KB") && table[1].contains("OK") &&
                table[1].contains("Over, \"quota\""));
        QVERIFY(table[2].contains("ERROR connecting to imap.example: refused"));
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
