#pragma once

#include "model/MailAccountClass.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// Whose readings these are: reordering the list, editing the time-out or sorting keeps a series, while
// another user name on the same server starts a new one.
struct THistoryIdentity {
    QString Host; // trimmed, lower case
    int Port = 0;
    QString User;

    static THistoryIdentity Of(const TMailAccount& account);
    bool operator==(const THistoryIdentity&) const = default;
};

// One finished check.
struct THistoryReading {
    qint64 TimeMs = 0; // UTC, milliseconds since the epoch
    qint64 UsedKB = 0;
    qint64 LimitKB = 0;
    bool Ok = false;
    QString Error; // a failed check's reason
    QString Alert; // the server's [ALERT]/[OVERQUOTA] texts, one a line
    // Every resource of the check where the storage figures above do not say all (ResourcesBeyondStorage).
    QList<TQuotaResource> Resources;

    static THistoryReading Of(const TQuota& quota, const QString& errorText, qint64 timeMs);
    // The quota the reading's figures say.
    TQuota Quota() const;
};

// What the forecast's straight line needs of an account's readings: the successful ones with a limit from
// sinceMs to nowMs, those before the last clean-up (a drop of more than a tenth) left out. x is days since
// the first reading counted, y the used KB.
struct TFitSums {
    qint64 Count = 0;
    double Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
    qint64 FirstMs = 0, LastMs = 0;
    qint64 LatestUsedKB = 0, LatestLimitKB = 0; // the newest reading counted (before any clean-up cut)
    bool LimitGone = false; // the newest successful reading has no limit: the server dropped it
};
// More than this fraction gone between two readings is the user cleaning up, not noise.
inline constexpr double kCleanUpDrop = 0.10;

struct THistoryRow {
    THistoryIdentity Identity;
    THistoryReading Reading;
};

inline constexpr qint64 kMsPerHour = 3600LL * 1000;
inline constexpr qint64 kMsPerDay = 24 * kMsPerHour;

// What one pass of ApplyRetention did.
struct TRetentionPass {
    bool Ok = false;       // false: it failed (one WARN line)
    bool Finished = false; // all done, or not due; false when told to stop first: the next pass goes on
    qint64 Removed = 0;
    int Writes = 0;
    double LongestWriteMs = 0; // what a writer in another process may have had to wait at most
    explicit operator bool() const { return Ok; }
};

// The readings file, history.sqlite in the data folder (0600), in WAL mode with a busy time-out so the
// desktop program and qiv2-cli can write at once. A store is used on the thread that made it (a Qt SQL
// connection belongs to one thread) and opens the file on first use. A file that cannot be opened or
// written never stops a check: every failure is one WARN line and an empty answer; a corrupt file is kept
// aside and a new one started. Readings dated after "now" (made while the clock was ahead) are kept and
// listed, but are neither the last check nor part of a forecast until their time comes.
class THistoryStore {
public:
    enum Mode { ReadWrite, ReadOnly };
    // ReadOnly never creates, changes or moves a file: a missing one simply has no readings.
    explicit THistoryStore(const QString& path = GetHistoryFilePath(), Mode mode = ReadWrite);
    ~THistoryStore();
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    static QString GetHistoryFilePath();

    bool Append(const THistoryIdentity& identity, const THistoryReading& reading);
    // A check that just finished (errorText empty on success), stamped now.
    bool AppendCheck(const TMailAccount& account, const TQuota& quota, const QString& errorText);
    // Oldest first, from sinceMs on.
    QList<THistoryReading> Readings(const THistoryIdentity& identity, qint64 sinceMs);
    // The newest reading up to nowMs.
    std::optional<THistoryReading> Last(const THistoryIdentity& identity, qint64 nowMs,
                                        bool successfulOnly = false);
    // Every account's readings from sinceMs on, by host, port, user and time; hosts (any case) narrow it.
    QList<THistoryRow> AllReadings(const QStringList& hosts, qint64 sinceMs);
    // The sums computed where the readings are, from sums kept an account and hour, so a forecast reads
    // some hundreds of rows instead of thousands of readings.
    TFitSums FitSums(const THistoryIdentity& identity, qint64 sinceMs, qint64 nowMs);

    // Drops readings older than 400 days and thins those older than 30 days to one per account and hour
    // (the highest used). Does nothing when it last finished less than a day before nowMs, unless forced.
    // Works in short writes, so that another writer never waits long; goOn, asked before each, may stop it
    // early.
    TRetentionPass ApplyRetention(qint64 nowMs, bool force = false, const std::function<bool()>& goOn = {});

    // The readings written stay in the write-ahead log when the store closes, instead of being copied into
    // the file there and then, with its waits for the disk: for a process that writes a reading or two and
    // ends. SQLite copies the log into the file once it has grown (every thousand pages), in whichever
    // connection commits then, and every reader reads through it meanwhile.
    void SkipCheckpointOnClose();

    // The last call's failure ("cannot read ...: reason"); empty when it succeeded, also when a ReadOnly
    // store found no file.
    QString Problem() const { return m_problem; }

private:
    bool Open();
    void Close();
    // One WARN line; true when the failure was a damaged file, which the next use keeps aside.
    bool NoteFailure(const class QSqlError& error, const QString& what);
    void KeepAside();
    // One write of ApplyRetention, timed.
    bool RetentionWrite(class QSqlQuery& q, TRetentionPass& pass, int& batch);
    // Adds the columns a file from an older version lacks; the error when it cannot.
    class QSqlError Migrate();

    QString m_path;
    QString m_connection;
    Mode m_mode;
    bool m_open = false;
    bool m_damaged = false;
    bool m_skipCheckpoint = false;
    QString m_resourcesColumn; // "resources", or NULL for a file from before it that is only read
    QString m_problem;
};
