#pragma once

#include "history/HistoryStore.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// `days` of readings for `accounts` mailboxes (hosts imap<i>.example.org, users user<i>@example.org) at one
// reading every 5 minutes, thinned as the program keeps them (every reading of the last 30 days, one an hour
// before) or not at all, as a host running only an older qiv2-cli check left them. Each grows about 1 MB a
// day. Written in one transaction through the store's own schema; a thinned file is noted as thinned now.
inline qint64 writeHistory(const QString& path, int accounts, int days, bool thinned) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        THistoryStore store(path);
        if (thinned)
            store.ApplyRetention(now, true); // creates the file and notes a thinning just done
        else
            store.Readings({}, 0); // creates the file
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
        const qint64 start = now - days * kMsPerDay;
        const qint64 recent = thinned ? now - 30 * kMsPerDay : start;
        for (int a = 0; a < accounts; ++a) {
            const QString host = QStringLiteral("imap%1.example.org").arg(a);
            const QString user = QStringLiteral("user%1@example.org").arg(a);
            for (qint64 t = start; t < now; t += t < recent ? kMsPerHour : 5 * 60'000) {
                q.addBindValue(host);
                q.addBindValue(user);
                q.addBindValue(t);
                q.addBindValue(200000 + (t - start) / kMsPerDay * 1000 + (t / 60'000) % 7);
                q.exec();
                ++rows;
            }
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("benchfill"));
    return rows;
}

// A year of readings, thinned as kept.
inline qint64 writeYearOfHistory(const QString& path, int accounts) {
    return writeHistory(path, accounts, 365, true);
}
