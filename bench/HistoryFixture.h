#pragma once

#include "history/HistoryStore.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// A year of readings for `accounts` mailboxes (hosts imap<i>.example.org, users user<i>@example.org) at one
// reading every 5 minutes, thinned as the program keeps them: every reading of the last 30 days, one an hour
// before. Each grows about 1 MB a day. Written in one transaction through the store's own schema.
inline qint64 writeYearOfHistory(const QString& path, int accounts) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        THistoryStore store(path);
        store.ApplyRetention(now, true); // creates the file and notes a thinning just done
    }
    qint64 rows = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("benchfill"));
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(
            QStringLiteral("INSERT INTO readings (host, port, user, time, used_kb, limit_kb, ok, error, "
                           "alert) VALUES (?, 993, ?, ?, ?, 2000000, 1, '', '')"));
        const qint64 recent = now - 30 * kMsPerDay;
        for (int a = 0; a < accounts; ++a) {
            const QString host = QStringLiteral("imap%1.example.org").arg(a);
            const QString user = QStringLiteral("user%1@example.org").arg(a);
            for (qint64 t = now - 365 * kMsPerDay; t < now; t += t < recent ? kMsPerHour : 5 * 60'000) {
                q.addBindValue(host);
                q.addBindValue(user);
                q.addBindValue(t);
                q.addBindValue(200000 + (t - (now - 365 * kMsPerDay)) / kMsPerDay * 1000 + (t / 60'000) % 7);
                q.exec();
                ++rows;
            }
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("benchfill"));
    return rows;
}
