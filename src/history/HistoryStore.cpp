#include "history/HistoryStore.h"

#include "log/LogHelper.h"
#include "model/QuotaResources.h"
#include "storage/SafeFileWrite.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <algorithm>
#include <dlfcn.h>
#include <sqlite3.h>

namespace {

constexpr qint64 kKeepDays = 400;
constexpr qint64 kHourlyAfterDays = 30;
// Long enough that a writer in another process never makes us drop a reading, and since writes are single
// short statements, a wait is rare and brief.
constexpr int kBusyTimeoutMs = 5000;
// Readings a thinning write handles at first and at most, and the time one may take before the next handles
// fewer: the write lock it holds is what the other writers wait for.
constexpr int kFirstRetentionBatch = 1000;
constexpr int kMostRetentionBatch = 4000;
constexpr double kRetentionWriteMs = 25;

QAtomicInteger<quint64> gConnectionCounter;

void warn(const QString& what, const QSqlError& error) {
    LogMessage("History: " + what + ": " + error.text(), TLogLevel::Warn);
}

// See THistoryStore::SkipCheckpointOnClose. Through the SQLite that Qt's driver has loaded: the programs do
// not link it themselves.
void skipCheckpointOnClose(const QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    using Config = int (*)(sqlite3*, int, ...);
    static const Config config = [] {
        void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        return library ? reinterpret_cast<Config>(::dlsym(library, "sqlite3_db_config")) : nullptr;
    }();
    if (connection && config)
        config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// A reading's resources as kept: [["root", "NAME", usage, limit], ...]; NULL for none.
QVariant resourcesText(const QList<TQuotaResource>& resources) {
    if (resources.isEmpty())
        return QVariant(QMetaType::fromType<QString>());
    QJsonArray array;
    for (const TQuotaResource& r : resources)
        array.append(QJsonArray{r.Root, r.Name, r.Usage, r.Limit});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<TQuotaResource> resourcesFrom(const QVariant& text) {
    QList<TQuotaResource> resources;
    if (text.isNull())
        return resources;
    for (const QJsonValue& item : QJsonDocument::fromJson(text.toString().toUtf8()).array()) {
        const QJsonArray r = item.toArray();
        if (r.size() == 4)
            resources.append({r[0].toString(), r[1].toString(), r[2].toInteger(), r[3].toInteger()});
    }
    return resources;
}

// The columns of a reading in a query, from first on: time, used_kb, limit_kb, ok, error, alert, resources.
THistoryReading readingFrom(const QSqlQuery& q, int first) {
    THistoryReading r;
    r.TimeMs = q.value(first).toLongLong();
    r.UsedKB = q.value(first + 1).toLongLong();
    r.LimitKB = q.value(first + 2).toLongLong();
    r.Ok = q.value(first + 3).toBool();
    r.Error = q.value(first + 4).toString();
    r.Alert = q.value(first + 5).toString();
    r.Resources = resourcesFrom(q.value(first + 6));
    return r;
}

} // namespace

THistoryIdentity THistoryIdentity::Of(const TMailAccount& account) {
    return {account.Host.trimmed().toLower(), account.Port, account.User};
}

THistoryReading THistoryReading::Of(const TQuota& quota, const QString& errorText, qint64 timeMs) {
    THistoryReading r;
    r.TimeMs = timeMs;
    r.Ok = errorText.isEmpty();
    r.UsedKB = quota.Used;
    r.LimitKB = quota.Max;
    r.Error = errorText;
    r.Alert = quota.Alert;
    r.Resources = ResourcesBeyondStorage(quota);
    return r;
}

TQuota THistoryReading::Quota() const {
    return StoredQuota(UsedKB, LimitKB, Resources);
}

THistoryStore::THistoryStore(const QString& path, Mode mode)
    : m_path(path), m_connection("qiv2history" + QString::number(++gConnectionCounter)), m_mode(mode) {}

THistoryStore::~THistoryStore() {
    Close();
}

QString THistoryStore::GetHistoryFilePath() {
    return GetDataFilePath(QStringLiteral("history.sqlite"));
}

void THistoryStore::Close() {
    if (!QSqlDatabase::contains(m_connection))
        return;
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
    m_open = false;
}

bool THistoryStore::Open() {
    m_problem.clear();
    if (m_open && !m_damaged)
        return true;
    if (m_path.isEmpty()) {
        m_problem = QStringLiteral("no data folder");
        LogMessage(QStringLiteral("History: no data folder"), TLogLevel::Warn);
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_damaged)
            KeepAside();
        if (m_mode == ReadOnly && !QFile::exists(m_path))
            return false;
        // Made owner-only before SQLite sees it; its WAL files take the same permissions.
        if (!QFile::exists(m_path)) {
            QFile file(m_path);
            if (!file.open(QIODevice::WriteOnly) ||
                !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
                m_problem = "cannot create " + m_path + ": " + file.errorString();
                LogMessage("History: " + m_problem, TLogLevel::Warn);
                return false;
            }
        }
        QSqlError failure;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
            db.setDatabaseName(m_path);
            db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=" + QString::number(kBusyTimeoutMs) +
                                 (m_mode == ReadOnly ? QStringLiteral(";QSQLITE_OPEN_READONLY") : QString()));
            if (db.open() && m_mode == ReadOnly) {
                // Nothing to set up; a file that is no database fails its first query. A file from before
                // the resources were kept has none to read.
                QSqlQuery q(db);
                m_resourcesColumn = q.exec(QStringLiteral("SELECT resources FROM readings LIMIT 0"))
                                        ? QStringLiteral("resources")
                                        : QStringLiteral("NULL");
            } else if (db.isOpen()) {
                QSqlQuery q(db);
                for (
                    const char* statement :
                    {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                     "CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                     "port INTEGER NOT NULL, user TEXT NOT NULL, time INTEGER NOT NULL, "
                     "used_kb INTEGER NOT NULL, limit_kb INTEGER NOT NULL, ok INTEGER NOT NULL, error TEXT, "
                     "alert TEXT, cleanup INTEGER NOT NULL DEFAULT 0, resources TEXT)",
                     // Holds every column a forecast reads, so it never visits the table itself.
                     "CREATE INDEX IF NOT EXISTS readings_by_account ON readings (host, port, user, time, "
                     "ok, "
                     "limit_kb, used_kb, cleanup)",
                     "CREATE INDEX IF NOT EXISTS readings_cleanups ON readings (host, port, user, time) "
                     "WHERE "
                     "cleanup = 1",
                     // The forecast's sums an account and hour, x in days since the hour began, kept by
                     // triggers, so a forecast over a month reads some 720 rows instead of 8 640 readings.
                     "CREATE TABLE IF NOT EXISTS fit_hours (host TEXT NOT NULL, port INTEGER NOT NULL, "
                     "user TEXT NOT NULL, hour INTEGER NOT NULL, n INTEGER NOT NULL, sx REAL NOT NULL, "
                     "sy REAL NOT NULL, sxx REAL NOT NULL, sxy REAL NOT NULL, PRIMARY KEY (host, port, user, "
                     "hour)) WITHOUT ROWID",
                     "CREATE TRIGGER IF NOT EXISTS fit_hours_add AFTER INSERT ON readings "
                     "WHEN NEW.ok = 1 AND NEW.limit_kb > 0 BEGIN "
                     "INSERT INTO fit_hours VALUES (NEW.host, NEW.port, NEW.user, NEW.time - NEW.time % "
                     "3600000, "
                     "1, (NEW.time % 3600000) / 86400000.0, NEW.used_kb, "
                     "((NEW.time % 3600000) / 86400000.0) * ((NEW.time % 3600000) / 86400000.0), "
                     "((NEW.time % 3600000) / 86400000.0) * NEW.used_kb) "
                     "ON CONFLICT (host, port, user, hour) DO UPDATE SET n = n + 1, sx = sx + excluded.sx, "
                     "sy = sy + excluded.sy, sxx = sxx + excluded.sxx, sxy = sxy + excluded.sxy; END",
                     "CREATE TRIGGER IF NOT EXISTS fit_hours_remove AFTER DELETE ON readings "
                     "WHEN OLD.ok = 1 AND OLD.limit_kb > 0 BEGIN "
                     "UPDATE fit_hours SET n = n - 1, sx = sx - (OLD.time % 3600000) / 86400000.0, "
                     "sy = sy - OLD.used_kb, "
                     "sxx = sxx - ((OLD.time % 3600000) / 86400000.0) * ((OLD.time % 3600000) / 86400000.0), "
                     "sxy = sxy - ((OLD.time % 3600000) / 86400000.0) * OLD.used_kb "
                     "WHERE host = OLD.host AND port = OLD.port AND user = OLD.user "
                     "AND hour = OLD.time - OLD.time % 3600000; "
                     "DELETE FROM fit_hours WHERE host = OLD.host AND port = OLD.port AND user = OLD.user "
                     "AND hour = OLD.time - OLD.time % 3600000 AND n <= 0; END",
                     "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)"}) {
                    if (!q.exec(QString::fromLatin1(statement))) {
                        failure = q.lastError();
                        break;
                    }
                }
                // A clean-up mark compares a reading with the one before it in time; a reading added before
                // another (the clock went back) is the later one's new predecessor, so that one is marked
                // again.
                if (!failure.isValid() &&
                    !q.exec(
                        QStringLiteral(
                            "CREATE TRIGGER IF NOT EXISTS readings_next_cleanup AFTER INSERT ON readings "
                            "WHEN NEW.ok = 1 AND NEW.limit_kb > 0 BEGIN UPDATE readings SET cleanup = "
                            "(used_kb < NEW.used_kb * %1) WHERE id = (SELECT id FROM readings WHERE host = "
                            "NEW.host AND port = NEW.port AND user = NEW.user AND ok = 1 AND limit_kb > 0 "
                            "AND (time, id) > (NEW.time, NEW.id) ORDER BY time, id LIMIT 1); END")
                            .arg(1.0 - kCleanUpDrop, 0, 'g', 17)))
                    failure = q.lastError();
                if (!failure.isValid())
                    failure = Migrate();
            } else {
                failure = db.lastError();
            }
        }
        if (!failure.isValid()) {
            m_open = true;
            if (m_skipCheckpoint)
                skipCheckpointOnClose(QSqlDatabase::database(m_connection, false));
            return true;
        }
        Close();
        if (!NoteFailure(failure, "cannot open " + m_path))
            return false;
    }
    return false;
}

QSqlError THistoryStore::Migrate() {
    m_resourcesColumn = QStringLiteral("resources");
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // Once per file, under the write lock, so that two programs opening an old file add the column once.
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
        return q.lastError();
    if (q.value(0).toInt() >= 1)
        return {};
    q.finish();
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return q.lastError();
    auto rollback = qScopeGuard([&] { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); });
    bool has = false;
    if (!q.exec(QStringLiteral("PRAGMA table_info(readings)")))
        return q.lastError();
    while (q.next())
        has = has || q.value(1).toString() == QLatin1String("resources");
    q.finish();
    if ((!has && !q.exec(QStringLiteral("ALTER TABLE readings ADD COLUMN resources TEXT"))) ||
        !q.exec(QStringLiteral("PRAGMA user_version = 1")) || !q.exec(QStringLiteral("COMMIT")))
        return q.lastError();
    rollback.dismiss();
    return {};
}

void THistoryStore::SkipCheckpointOnClose() {
    m_skipCheckpoint = true;
    if (m_open)
        skipCheckpointOnClose(QSqlDatabase::database(m_connection, false));
}

bool THistoryStore::NoteFailure(const QSqlError& error, const QString& what) {
    m_problem = what + ": " + (error.databaseText().isEmpty() ? error.text() : error.databaseText());
    // SQLITE_CORRUPT and SQLITE_NOTADB: the next use moves the file aside, once no query holds it.
    const QString code = error.nativeErrorCode();
    m_damaged = m_mode == ReadWrite && (code == QLatin1String("11") || code == QLatin1String("26"));
    if (m_damaged)
        warn(m_path + " is damaged; it is kept aside and a new one started", error);
    else
        warn(what, error);
    return m_damaged;
}

void THistoryStore::KeepAside() {
    Close();
    m_damaged = false;
    // A name of its own: an earlier damaged file kept within the same second stays too (rename never
    // replaces a file).
    const QString base = m_path + ".unreadable." + FileTimeStamp();
    QString aside = base;
    bool moved = QFile::rename(m_path, aside);
    for (int n = 1; n <= 100 && !moved && QFile::exists(m_path); ++n) {
        aside = base + '.' + QString::number(n);
        moved = QFile::rename(m_path, aside);
    }
    if (!moved) {
        LogMessage("History: cannot move the damaged file aside; it is removed", TLogLevel::Warn);
        QFile::remove(m_path);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        if (QFile::exists(m_path + suffix) && !QFile::rename(m_path + suffix, aside + suffix))
            QFile::remove(m_path + suffix);
    }
}

bool THistoryStore::Append(const THistoryIdentity& identity, const THistoryReading& reading) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Open())
            return false;
        QSqlError error;
        {
            QSqlQuery q(QSqlDatabase::database(m_connection, false));
            // One statement, so a reading another process adds at the same moment cannot come in between:
            // a clean-up is a successful reading with a limit more than a tenth below the one before it.
            const bool prepared = q.prepare(QStringLiteral(
                "INSERT INTO readings (host, port, user, time, used_kb, limit_kb, ok, error, alert, "
                "resources, "
                "cleanup) VALUES (:host, :port, :user, :time, :used, :limit, :ok, :error, :alert, "
                ":resources, "
                ":ok AND :limit > 0 "
                "AND "
                "coalesce((SELECT :used < used_kb * :keep FROM readings WHERE host = :host AND port = :port "
                "AND "
                "user = :user AND ok = 1 AND limit_kb > 0 AND time <= :time ORDER BY time DESC, id DESC "
                "LIMIT 1), "
                "0))"));
            q.bindValue(QStringLiteral(":host"), identity.Host);
            q.bindValue(QStringLiteral(":port"), identity.Port);
            q.bindValue(QStringLiteral(":user"), identity.User);
            q.bindValue(QStringLiteral(":time"), reading.TimeMs);
            q.bindValue(QStringLiteral(":used"), reading.UsedKB);
            q.bindValue(QStringLiteral(":limit"), reading.LimitKB);
            q.bindValue(QStringLiteral(":ok"), reading.Ok ? 1 : 0);
            q.bindValue(QStringLiteral(":error"), reading.Error);
            q.bindValue(QStringLiteral(":alert"), reading.Alert);
            q.bindValue(QStringLiteral(":resources"), resourcesText(reading.Resources));
            q.bindValue(QStringLiteral(":keep"), 1.0 - kCleanUpDrop);
            if (prepared && q.exec())
                return true;
            error = q.lastError();
        }
        if (!NoteFailure(error, "cannot add a reading for " + identity.Host))
            return false;
    }
    return false;
}

bool THistoryStore::AppendCheck(const TMailAccount& account, const TQuota& quota, const QString& errorText) {
    return Append(THistoryIdentity::Of(account),
                  THistoryReading::Of(quota, errorText, QDateTime::currentMSecsSinceEpoch()));
}

QList<THistoryReading> THistoryStore::Readings(const THistoryIdentity& identity, qint64 sinceMs) {
    QList<THistoryReading> readings;
    if (!Open())
        return readings;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    bool ok =
        q.prepare(QStringLiteral("SELECT time, used_kb, limit_kb, ok, error, alert, %1 FROM readings "
                                 "WHERE host = ? AND port = ? AND user = ? AND time >= ? ORDER BY time, id")
                      .arg(m_resourcesColumn));
    if (ok) {
        q.addBindValue(identity.Host);
        q.addBindValue(identity.Port);
        q.addBindValue(identity.User);
        q.addBindValue(sinceMs);
        ok = q.exec();
    }
    while (ok && q.next())
        readings.append(readingFrom(q, 0));
    // A damaged page ends the rows with an error, not as their end.
    if (!ok || q.lastError().isValid()) {
        NoteFailure(q.lastError(), "cannot read the readings of " + identity.Host);
        return {};
    }
    return readings;
}

std::optional<THistoryReading> THistoryStore::Last(const THistoryIdentity& identity, qint64 nowMs,
                                                   bool successfulOnly) {
    if (!Open())
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    bool ok =
        q.prepare(QStringLiteral("SELECT time, used_kb, limit_kb, ok, error, alert, %1 FROM readings "
                                 "WHERE host = ? AND port = ? AND user = ? AND time <= ? %2 "
                                 "ORDER BY time DESC, id DESC LIMIT 1")
                      .arg(m_resourcesColumn, successfulOnly ? QStringLiteral("AND ok = 1") : QString()));
    if (ok) {
        q.addBindValue(identity.Host);
        q.addBindValue(identity.Port);
        q.addBindValue(identity.User);
        q.addBindValue(nowMs);
        ok = q.exec();
    }
    const bool found = ok && q.next();
    if (!ok || q.lastError().isValid()) {
        NoteFailure(q.lastError(), "cannot read the last reading of " + identity.Host);
        return std::nullopt;
    }
    if (!found)
        return std::nullopt;
    return readingFrom(q, 0);
}

QList<THistoryRow> THistoryStore::AllReadings(const QStringList& hosts, qint64 sinceMs) {
    QList<THistoryRow> rows;
    if (!Open())
        return rows;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    QString sql =
        QStringLiteral("SELECT host, port, user, time, used_kb, limit_kb, ok, error, alert, %1 FROM readings "
                       "WHERE time >= ?")
            .arg(m_resourcesColumn);
    if (!hosts.isEmpty()) {
        QStringList marks;
        marks.fill(QStringLiteral("?"), hosts.size());
        sql += " AND host IN (" + marks.join(u',') + ")";
    }
    bool ok = q.prepare(sql + " ORDER BY host, port, user, time, id");
    if (ok) {
        q.addBindValue(sinceMs);
        for (const QString& host : hosts)
            q.addBindValue(host.trimmed().toLower());
        ok = q.exec();
    }
    while (ok && q.next())
        rows.append({{q.value(0).toString(), q.value(1).toInt(), q.value(2).toString()}, readingFrom(q, 3)});
    if (!ok || q.lastError().isValid()) {
        NoteFailure(q.lastError(), QStringLiteral("cannot read the readings"));
        return {};
    }
    return rows;
}

TFitSums THistoryStore::FitSums(const THistoryIdentity& identity, qint64 sinceMs, qint64 nowMs) {
    TFitSums sums;
    if (!Open())
        return sums;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    auto bindAccount = [&] {
        q.bindValue(QStringLiteral(":host"), identity.Host);
        q.bindValue(QStringLiteral(":port"), identity.Port);
        q.bindValue(QStringLiteral(":user"), identity.User);
        q.bindValue(QStringLiteral(":now"), nowMs);
    };
    const QString account = QStringLiteral("host = :host AND port = :port AND user = :user");
    const QString counted = account + QStringLiteral(" AND ok = 1 AND limit_kb > 0");
    // The fit starts at the last clean-up in the window, else at its first reading; every reading is
    // marked as a clean-up or not when it is added (a clean-up is always a counted reading). The newest
    // successful reading tells whether there is a limit now.
    const QString window = QStringLiteral(" AND time >= :since AND time <= :now");
    bool ok = q.prepare(
        "SELECT coalesce((SELECT max(time) FROM readings INDEXED BY readings_cleanups WHERE " + account +
        " AND cleanup = 1" + window + "), (SELECT min(time) FROM readings WHERE " + counted + window +
        ")), time, used_kb, limit_kb, (SELECT limit_kb FROM readings WHERE " + account + " AND ok = 1" +
        window + " ORDER BY time DESC, id DESC LIMIT 1) FROM readings WHERE " + counted + window +
        " ORDER BY time DESC, id DESC LIMIT 1");
    if (ok) {
        bindAccount();
        q.bindValue(QStringLiteral(":since"), sinceMs);
        ok = q.exec();
    }
    const bool found = ok && q.next();
    if (!ok || q.lastError().isValid()) {
        NoteFailure(q.lastError(), "cannot read the readings of " + identity.Host);
        return sums;
    }
    if (!found)
        return sums;
    const qint64 first = q.value(0).toLongLong();
    sums.FirstMs = first;
    sums.LastMs = q.value(1).toLongLong();
    sums.LatestUsedKB = q.value(2).toLongLong();
    sums.LatestLimitKB = q.value(3).toLongLong();
    sums.LimitGone = q.value(4).toLongLong() <= 0;
    // Whole hours from the kept sums, shifted to days since the first reading; the readings of the two
    // partial hours at either end one by one.
    const qint64 fullFrom = first - first % kMsPerHour + kMsPerHour;
    const qint64 fullTo = std::max(fullFrom, nowMs - nowMs % kMsPerHour);
    ok = q.prepare(
        "SELECT total(n), total(sx), total(sy), total(sxx), total(sxy) FROM ("
        "SELECT n, px + n * h AS sx, sy, pxx + 2 * h * px + n * h * h AS sxx, pxy + h * sy AS sxy FROM "
        "(SELECT n, sx AS px, sy, sxx AS pxx, sxy AS pxy, (hour - :first) / 86400000.0 AS h FROM fit_hours "
        "WHERE " +
        account +
        " AND hour >= :fullFrom AND hour < :fullTo) "
        "UNION ALL SELECT 1, d, used_kb, d * d, d * used_kb FROM (SELECT (time - :first) / 86400000.0 AS d, "
        "used_kb FROM readings WHERE " +
        counted + " AND time >= :first AND time < :fullFrom AND time <= :now) " +
        "UNION ALL SELECT 1, d, used_kb, d * d, d * used_kb FROM (SELECT (time - :first) / 86400000.0 AS d, "
        "used_kb FROM readings WHERE " +
        counted + " AND time >= :fullTo AND time <= :now))");
    if (ok) {
        bindAccount();
        q.bindValue(QStringLiteral(":first"), first);
        q.bindValue(QStringLiteral(":fullFrom"), fullFrom);
        q.bindValue(QStringLiteral(":fullTo"), fullTo);
        ok = q.exec() && q.next();
    }
    if (!ok) {
        NoteFailure(q.lastError(), "cannot read the readings of " + identity.Host);
        return {};
    }
    sums.Count = qRound64(q.value(0).toDouble());
    sums.Sx = q.value(1).toDouble();
    sums.Sy = q.value(2).toDouble();
    sums.Sxx = q.value(3).toDouble();
    sums.Sxy = q.value(4).toDouble();
    return sums;
}

bool THistoryStore::RetentionWrite(QSqlQuery& q, TRetentionPass& pass, int& batch) {
    QElapsedTimer timer;
    timer.start();
    const bool ok = q.exec();
    const double ms = timer.nsecsElapsed() / 1e6;
    ++pass.Writes;
    pass.LongestWriteMs = std::max(pass.LongestWriteMs, ms);
    if (!ok) {
        NoteFailure(q.lastError(), QStringLiteral("cannot thin the readings"));
        return false;
    }
    // Other writers may go on while the log is copied into the file.
    QSqlQuery(QSqlDatabase::database(m_connection, false))
        .exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    // Fewer readings a write on a slow disk, more on a fast one.
    if (ms > kRetentionWriteMs)
        batch = std::max(100, batch / 2);
    else if (ms < kRetentionWriteMs / 3)
        batch = std::min(kMostRetentionBatch, batch * 2);
    // A writer that found the file busy sleeps in steps that grow with its wait (SQLite's busy handler):
    // a pause as long as this write lets it in before the next one, rather than after a run of them.
    QThread::msleep(std::min<unsigned long>(100, 1 + ms));
    return true;
}

TRetentionPass THistoryStore::ApplyRetention(qint64 nowMs, bool force, const std::function<bool()>& goOn) {
    TRetentionPass pass;
    if (!Open())
        return pass;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!force) {
        QSqlQuery q(db);
        if (q.prepare(QStringLiteral("SELECT value FROM meta WHERE key = 'retention'")) && q.exec() &&
            q.next() && nowMs - q.value(0).toLongLong() < kMsPerDay && q.value(0).toLongLong() <= nowMs) {
            pass.Ok = pass.Finished = true;
            return pass;
        }
    }
    const qint64 dropBefore = nowMs - kKeepDays * kMsPerDay;
    const qint64 thinBefore = nowMs - kHourlyAfterDays * kMsPerDay;
    // Each write is one short statement of its own: a whole pass over a large file in one transaction
    // would keep every other writer waiting past its busy time-out. A read statement is finished before
    // the next write, since an unfinished one would keep that write's transaction open.
    const QString account = QStringLiteral("host = :host AND port = :port AND user = :user");
    QSqlQuery read(db), write(db);
    read.setForwardOnly(true);
    int batch = kFirstRetentionBatch;
    // The log is copied into the file after each write rather than within the write that crosses SQLite's
    // threshold, so that a write lasts only as long as it holds the lock.
    write.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    const auto autoCheckpoint =
        qScopeGuard([&] { QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_autocheckpoint=1000")); });
    // Told to stop: what is done stays done, and the next pass does the rest.
    auto stopped = [&] {
        if (!goOn || goOn())
            return false;
        pass.Ok = true;
        return true;
    };
    auto failed = [&](const QSqlQuery& q) {
        NoteFailure(q.lastError(), QStringLiteral("cannot thin the readings"));
        return pass;
    };
    std::optional<THistoryIdentity> current;
    for (;;) {
        // The accounts one after another along the index, with no pass over the table.
        if (!read.prepare(current ? QStringLiteral("SELECT host, port, user FROM readings WHERE (host, port, "
                                                   "user) > (?, ?, ?) ORDER BY host, port, user LIMIT 1")
                                  : QStringLiteral("SELECT host, port, user FROM readings "
                                                   "ORDER BY host, port, user LIMIT 1")))
            return failed(read);
        if (current) {
            read.addBindValue(current->Host);
            read.addBindValue(current->Port);
            read.addBindValue(current->User);
        }
        if (!read.exec())
            return failed(read);
        if (!read.next()) {
            if (read.lastError().isValid())
                return failed(read);
            break;
        }
        current = THistoryIdentity{read.value(0).toString(), read.value(1).toInt(), read.value(2).toString()};
        read.finish();
        auto bindAccount = [&](QSqlQuery& q) {
            q.bindValue(QStringLiteral(":host"), current->Host);
            q.bindValue(QStringLiteral(":port"), current->Port);
            q.bindValue(QStringLiteral(":user"), current->User);
        };

        // Too old to keep: up to a batch at a time.
        for (;;) {
            if (stopped())
                return pass;
            if (!write.prepare("DELETE FROM readings WHERE id IN (SELECT id FROM readings WHERE " + account +
                               " AND time < :before LIMIT :batch)"))
                return failed(write);
            bindAccount(write);
            write.bindValue(QStringLiteral(":before"), dropBefore);
            const int asked = batch;
            write.bindValue(QStringLiteral(":batch"), asked);
            if (!RetentionWrite(write, pass, batch))
                return pass;
            pass.Removed += std::max(0, write.numRowsAffected());
            if (write.numRowsAffected() < asked)
                break;
        }

        // Older than a month: the highest used of each hour stays. Whole hours at a time, as many as hold
        // about a batch of readings.
        for (qint64 from = dropBefore; from < thinBefore;) {
            if (stopped())
                return pass;
            if (!read.prepare("SELECT time FROM readings WHERE " + account +
                              " AND time >= :from AND time < :to ORDER BY time LIMIT 1 OFFSET :batch"))
                return failed(read);
            bindAccount(read);
            read.bindValue(QStringLiteral(":from"), from);
            read.bindValue(QStringLiteral(":to"), thinBefore);
            read.bindValue(QStringLiteral(":batch"), batch);
            if (!read.exec())
                return failed(read);
            qint64 to = thinBefore;
            if (read.next())
                to = std::min(thinBefore, (read.value(0).toLongLong() / kMsPerHour + 1) * kMsPerHour);
            else if (read.lastError().isValid())
                return failed(read);
            read.finish();
            if (!write.prepare("DELETE FROM readings WHERE id IN (SELECT id FROM (SELECT id, row_number() "
                               "OVER (PARTITION BY time / 3600000 ORDER BY used_kb DESC, id) AS n FROM "
                               "readings WHERE " +
                               account + " AND time >= :from AND time < :to) WHERE n > 1)"))
                return failed(write);
            bindAccount(write);
            write.bindValue(QStringLiteral(":from"), from);
            write.bindValue(QStringLiteral(":to"), to);
            if (!RetentionWrite(write, pass, batch))
                return pass;
            pass.Removed += std::max(0, write.numRowsAffected());
            from = to;
        }

        // The clean-up marks a forecast can still look at, from the readings' order in time: a file
        // written before the marks followed readings added out of order may hold stale ones.
        if (stopped())
            return pass;
        if (!write.prepare(
                "UPDATE readings SET cleanup = marked.cleanup FROM (SELECT id, coalesce(used_kb < "
                "lag(used_kb) "
                "OVER (ORDER BY time, id) * :keep, cleanup) AS cleanup FROM readings WHERE " +
                account +
                " AND ok = 1 AND limit_kb > 0 AND time >= :from) AS marked WHERE readings.id = marked.id "
                "AND readings.cleanup != marked.cleanup"))
            return failed(write);
        bindAccount(write);
        write.bindValue(QStringLiteral(":keep"), 1.0 - kCleanUpDrop);
        write.bindValue(QStringLiteral(":from"), thinBefore);
        int unused = batch;
        if (!RetentionWrite(write, pass, unused))
            return pass;
    }
    if (!write.prepare(QStringLiteral("INSERT OR REPLACE INTO meta (key, value) VALUES ('retention', ?)")))
        return failed(write);
    write.addBindValue(QString::number(nowMs));
    if (!write.exec())
        return failed(write);
    pass.Ok = pass.Finished = true;
    return pass;
}
