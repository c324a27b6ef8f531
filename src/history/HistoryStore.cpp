#include "history/HistoryStore.h"

#include "log/LogHelper.h"
#include "storage/SafeFileWrite.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

namespace {

constexpr qint64 kKeepDays = 400;
constexpr qint64 kHourlyAfterDays = 30;
// Long enough that a writer in another process never makes us drop a reading, and since writes are single
// short statements, a wait is rare and brief.
constexpr int kBusyTimeoutMs = 5000;

QAtomicInteger<quint64> gConnectionCounter;

void warn(const QString& what, const QSqlError& error) {
    LogMessage("History: " + what + ": " + error.text(), TLogLevel::Warn);
}

THistoryReading readingFrom(const QSqlQuery& q, int first) {
    THistoryReading r;
    r.TimeMs = q.value(first).toLongLong();
    r.UsedKB = q.value(first + 1).toLongLong();
    r.LimitKB = q.value(first + 2).toLongLong();
    r.Ok = q.value(first + 3).toBool();
    r.Error = q.value(first + 4).toString();
    r.Alert = q.value(first + 5).toString();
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
    return r;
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
    if (m_open && !m_damaged)
        return true;
    if (m_path.isEmpty()) {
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
                LogMessage("History: cannot create " + m_path + ": " + file.errorString(), TLogLevel::Warn);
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
                // Nothing to set up; a file that is no database fails its first query.
            } else if (db.isOpen()) {
                QSqlQuery q(db);
                for (
                    const char* statement :
                    {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                     "CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                     "port INTEGER NOT NULL, user TEXT NOT NULL, time INTEGER NOT NULL, "
                     "used_kb INTEGER NOT NULL, limit_kb INTEGER NOT NULL, ok INTEGER NOT NULL, error TEXT, "
                     "alert TEXT, cleanup INTEGER NOT NULL DEFAULT 0)",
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
            } else {
                failure = db.lastError();
            }
        }
        if (!failure.isValid()) {
            m_open = true;
            return true;
        }
        Close();
        if (!NoteFailure(failure, "cannot open " + m_path))
            return false;
    }
    return false;
}

bool THistoryStore::NoteFailure(const QSqlError& error, const QString& what) {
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
    const QString aside = m_path + ".unreadable." + FileTimeStamp();
    if (!QFile::rename(m_path, aside)) {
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
            q.prepare(QStringLiteral(
                "INSERT INTO readings (host, port, user, time, used_kb, limit_kb, ok, error, alert, cleanup) "
                "VALUES (:host, :port, :user, :time, :used, :limit, :ok, :error, :alert, :ok AND :limit > 0 "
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
            q.bindValue(QStringLiteral(":keep"), 1.0 - kCleanUpDrop);
            if (q.exec())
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
    q.prepare(QStringLiteral("SELECT time, used_kb, limit_kb, ok, error, alert FROM readings "
                             "WHERE host = ? AND port = ? AND user = ? AND time >= ? ORDER BY time, id"));
    q.addBindValue(identity.Host);
    q.addBindValue(identity.Port);
    q.addBindValue(identity.User);
    q.addBindValue(sinceMs);
    if (!q.exec()) {
        NoteFailure(q.lastError(), "cannot read the readings of " + identity.Host);
        return readings;
    }
    while (q.next())
        readings.append(readingFrom(q, 0));
    return readings;
}

std::optional<THistoryReading> THistoryStore::Last(const THistoryIdentity& identity, bool successfulOnly) {
    if (!Open())
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(
        QStringLiteral("SELECT time, used_kb, limit_kb, ok, error, alert FROM readings "
                       "WHERE host = ? AND port = ? AND user = ? %1 ORDER BY time DESC, id DESC LIMIT 1")
            .arg(successfulOnly ? QStringLiteral("AND ok = 1") : QString()));
    q.addBindValue(identity.Host);
    q.addBindValue(identity.Port);
    q.addBindValue(identity.User);
    if (!q.exec()) {
        NoteFailure(q.lastError(), "cannot read the last reading of " + identity.Host);
        return std::nullopt;
    }
    if (!q.next())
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
        QStringLiteral("SELECT host, port, user, time, used_kb, limit_kb, ok, error, alert FROM readings "
                       "WHERE time >= ?");
    if (!hosts.isEmpty()) {
        QStringList marks;
        marks.fill(QStringLiteral("?"), hosts.size());
        sql += " AND host IN (" + marks.join(u',') + ")";
    }
    q.prepare(sql + " ORDER BY host, port, user, time, id");
    q.addBindValue(sinceMs);
    for (const QString& host : hosts)
        q.addBindValue(host.trimmed().toLower());
    if (!q.exec()) {
        NoteFailure(q.lastError(), QStringLiteral("cannot read the readings"));
        return rows;
    }
    while (q.next())
        rows.append({{q.value(0).toString(), q.value(1).toInt(), q.value(2).toString()}, readingFrom(q, 3)});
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
    // marked as a clean-up or not when it is added (a clean-up is always a counted reading).
    const QString window = QStringLiteral(" AND time >= :since AND time <= :now");
    q.prepare("SELECT coalesce((SELECT max(time) FROM readings INDEXED BY readings_cleanups WHERE " +
              account + " AND cleanup = 1" + window + "), (SELECT min(time) FROM readings WHERE " + counted +
              window + ")), time, used_kb, limit_kb FROM readings WHERE " + counted + window +
              " ORDER BY time DESC, id DESC LIMIT 1");
    bindAccount();
    q.bindValue(QStringLiteral(":since"), sinceMs);
    if (!q.exec()) {
        NoteFailure(q.lastError(), "cannot read the readings of " + identity.Host);
        return sums;
    }
    if (!q.next())
        return sums;
    const qint64 first = q.value(0).toLongLong();
    sums.FirstMs = first;
    sums.LastMs = q.value(1).toLongLong();
    sums.LatestUsedKB = q.value(2).toLongLong();
    sums.LatestLimitKB = q.value(3).toLongLong();
    // Whole hours from the kept sums, shifted to days since the first reading; the readings of the two
    // partial hours at either end one by one.
    const qint64 fullFrom = first - first % kMsPerHour + kMsPerHour;
    const qint64 fullTo = std::max(fullFrom, nowMs - nowMs % kMsPerHour);
    q.prepare(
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
    bindAccount();
    q.bindValue(QStringLiteral(":first"), first);
    q.bindValue(QStringLiteral(":fullFrom"), fullFrom);
    q.bindValue(QStringLiteral(":fullTo"), fullTo);
    if (!q.exec() || !q.next()) {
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

bool THistoryStore::ApplyRetention(qint64 nowMs, bool force) {
    if (!Open())
        return false;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    if (!force) {
        q.prepare(QStringLiteral("SELECT value FROM meta WHERE key = 'retention'"));
        if (q.exec() && q.next() && nowMs - q.value(0).toLongLong() < kMsPerDay &&
            q.value(0).toLongLong() <= nowMs)
            return true;
    }
    const qint64 dropBefore = nowMs - kKeepDays * kMsPerDay;
    const qint64 thinBefore = nowMs - kHourlyAfterDays * kMsPerDay;
    db.transaction();
    bool ok = q.prepare(QStringLiteral("DELETE FROM readings WHERE time < ?"));
    q.addBindValue(dropBefore);
    ok = ok && q.exec();
    ok = ok &&
         q.prepare(QStringLiteral(
             "DELETE FROM readings WHERE time < ? AND id NOT IN (SELECT id FROM (SELECT id, "
             "row_number() OVER (PARTITION BY host, port, user, time / 3600000 ORDER BY used_kb DESC, id) "
             "AS n FROM readings WHERE time < ?) WHERE n = 1)"));
    q.addBindValue(thinBefore);
    q.addBindValue(thinBefore);
    ok = ok && q.exec();
    ok = ok && q.prepare(QStringLiteral("INSERT OR REPLACE INTO meta (key, value) VALUES ('retention', ?)"));
    q.addBindValue(QString::number(nowMs));
    ok = ok && q.exec();
    if (!ok) {
        const QSqlError error = q.lastError();
        db.rollback();
        NoteFailure(error, QStringLiteral("cannot thin the readings"));
        return false;
    }
    if (!db.commit()) {
        warn(QStringLiteral("cannot thin the readings"), db.lastError());
        return false;
    }
    return true;
}
