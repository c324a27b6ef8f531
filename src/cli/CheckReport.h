#pragma once

#include "history/Forecast.h"
#include "model/MailAccountClass.h"

#include <QJsonArray>
#include <QList>
#include <QString>

// One account's check as qiv2-cli reports it.
struct TCheckResult {
    QString Host;
    int Port = 0;
    QString User;
    qsizetype Index = 0; // in the accounts file, counted from 0 as `qiv2-cli list` shows it
    TQuota Quota;
    qint64 DurationUs = 0;  // microseconds
    bool Cancelled = false; // ended while a stop was in force: not a reading of the mailbox
    TForecast Forecast;
    int FailedRounds =
        -1; // qiv2-cli serve: rounds in a row whose check of the mailbox failed; -1 not counted
};

enum class TCheckFormat { Table, Json, Nagios, Prometheus };

// 0 all below the threshold, 1 one at or above it, 2 one at or above critical or a failed check.
int CheckExitCode(const QList<TCheckResult>& results, int threshold, int critical);

QString FormatCheckReport(TCheckFormat format, const QList<TCheckResult>& results, int threshold,
                          int critical);

// A check's resources as the JSON reports list them: [{"root", "name", "usage", "limit"}, ...].
QJsonArray QuotaResourcesJson(const QList<TQuotaResource>& resources);

// The monitoring-plugin line of a run that could not check: "QUOTA UNKNOWN - " + reason.
QString NagiosUnknownLine(const QString& reason);
