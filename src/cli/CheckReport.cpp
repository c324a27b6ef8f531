#include "cli/CheckReport.h"

#include "cli/TextTable.h"
#include "model/FormatByteSize.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr qint64 kKiB = 1024;

QString stateText(const TCheckResult& r, int threshold) {
    if (r.Quota.EndWithError)
        return r.Quota.Error;
    return r.Quota.Percent >= threshold ? QStringLiteral("over threshold") : QStringLiteral("OK");
}

// The "Full in" column: "12 days", "not within a year", "now", or "-" without a forecast.
QString fullInText(const TForecast& f) {
    switch (f.kind) {
    case TForecast::InDays:
        return f.Days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(f.Days);
    case TForecast::NotWithinYear:
        return QStringLiteral("not within a year");
    case TForecast::Full:
        return QStringLiteral("now");
    case TForecast::None:
        break;
    }
    return QStringLiteral("-");
}

QString table(const QList<TCheckResult>& results, int threshold) {
    QList<QStringList> rows{{"Host", "User", "Used", "Limit", "Percent", "Full in", "State", "Duration"}};
    for (const TCheckResult& r : results) {
        const bool failed = r.Quota.EndWithError;
        const bool hasLimit = r.Quota.Max > 0;
        rows << QStringList{r.Host,
                            r.User,
                            failed ? QStringLiteral("-") : FormatByteSize(r.Quota.Used * kKiB),
                            failed ? QStringLiteral("-")
                                   : (hasLimit ? FormatByteSize(r.Quota.Max * kKiB) : QStringLiteral("N/A")),
                            failed || !hasLimit ? QStringLiteral("-")
                                                : QString::number(r.Quota.Percent) + "%",
                            fullInText(r.Forecast),
                            stateText(r, threshold),
                            QString::number((r.DurationUs + 500) / 1000) + " ms"};
    }
    return FormatTextTable(rows);
}

QString json(const QList<TCheckResult>& results) {
    QJsonArray array;
    for (const TCheckResult& r : results)
        array.append(
            QJsonObject{{"host", r.Host},
                        {"user", r.User},
                        {"used_kb", r.Quota.Used},
                        {"limit_kb", r.Quota.Max},
                        {"percent", r.Quota.Percent},
                        {"error", r.Quota.EndWithError ? QJsonValue(r.Quota.Error) : QJsonValue()},
                        {"duration_ms", (r.DurationUs + 500) / 1000},
                        {"full_in_days", r.Forecast.Known() ? QJsonValue(r.Forecast.Days) : QJsonValue()},
                        {"alert", r.Quota.Alert.isEmpty() ? QJsonValue() : QJsonValue(r.Quota.Alert)}});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)) + '\n';
}

// Monitoring-plugin label: single quotes doubled, no '=' or line breaks.
QString perfLabel(const TCheckResult& r) {
    QString label = r.User + '@' + r.Host;
    label.replace('\'', QLatin1String("''"));
    label.replace('=', '_');
    label.replace('\n', ' ');
    label.replace('\r', ' ');
    return '\'' + label + '\'';
}

// Plugin output is one line, and '|' starts its performance data.
QString pluginText(QString text) {
    text.replace('|', '/');
    text.replace('\n', ' ');
    text.replace('\r', ' ');
    return text;
}

QString nagios(const QList<TCheckResult>& results, int threshold, int critical) {
    static const char* const words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    const int code = CheckExitCode(results, threshold, critical);
    int failed = 0, over = 0;
    QStringList problems;
    for (const TCheckResult& r : results) {
        const QString who = r.User + '@' + r.Host;
        if (r.Quota.EndWithError) {
            ++failed;
            problems << who + ": " + r.Quota.Error;
        } else if (r.Quota.Percent >= threshold) {
            ++over;
            problems << who + ' ' + QString::number(r.Quota.Percent) + '%';
        }
    }
    QString summary = QString::number(results.size()) + " mailboxes checked";
    if (over)
        summary += ", " + QString::number(over) + " at or above " + QString::number(threshold) + '%';
    if (failed)
        summary += ", " + QString::number(failed) + " failed";
    if (!problems.isEmpty())
        summary += " (" + problems.join(QStringLiteral("; ")) + ')';

    QStringList perf;
    for (const TCheckResult& r : results) {
        if (r.Quota.EndWithError) {
            perf << perfLabel(r) + "=U";
            continue;
        }
        const qint64 used = r.Quota.Used * kKiB;
        const qint64 limit = r.Quota.Max * kKiB;
        if (limit > 0)
            perf << QStringLiteral("%1=%2B;%3;%4;0;%5")
                        .arg(perfLabel(r))
                        .arg(used)
                        .arg(limit * threshold / 100)
                        .arg(limit * critical / 100)
                        .arg(limit);
        else
            perf << QStringLiteral("%1=%2B;;;0;").arg(perfLabel(r)).arg(used);
    }
    return QStringLiteral("QUOTA ") + words[code] + " - " + pluginText(summary) + " | " + perf.join(' ') +
           '\n';
}

QString promLabelValue(const QString& v) {
    QString out;
    for (const QChar c : v) {
        if (c == '\\')
            out += QLatin1String("\\\\");
        else if (c == '"')
            out += QLatin1String("\\\"");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

// host, port and user name a mailbox; the same mailbox twice in the accounts file is told apart by the
// accounts' places in it, so that no two series share their labels.
QStringList promLabels(const QList<TCheckResult>& results) {
    auto mailbox = [](const TCheckResult& r) {
        return QStringLiteral("host=\"%1\",port=\"%2\",user=\"%3\"")
            .arg(promLabelValue(r.Host))
            .arg(r.Port)
            .arg(promLabelValue(r.User));
    };
    QHash<QString, int> seen;
    for (const TCheckResult& r : results)
        ++seen[mailbox(r)];
    QStringList labels;
    for (const TCheckResult& r : results) {
        const QString m = mailbox(r);
        labels << (seen.value(m) > 1 ? m + QStringLiteral(",index=\"%1\"").arg(r.Index) : m);
    }
    return labels;
}

QString prometheus(const QList<TCheckResult>& results) {
    enum Series { Used, Limit, Percent, Success, Duration, FullIn, FailedRounds };
    struct Metric {
        Series series;
        const char* name;
        const char* help;
    };
    static const Metric metrics[] = {
        {Used, "qiv2_quota_used_bytes", "Storage in use in the INBOX quota root, in bytes."},
        {Limit, "qiv2_quota_limit_bytes",
         "Storage limit of the INBOX quota root, in bytes (0: no limit announced)."},
        {Percent, "qiv2_quota_percent", "Storage in use as a whole percentage of the limit."},
        {Success, "qiv2_quota_check_success", "1 when the last check of the mailbox succeeded, else 0."},
        {Duration, "qiv2_quota_check_duration_seconds",
         "Duration of the last check of the mailbox, in seconds."},
        // Prometheus wants base units: seconds, not days.
        {FullIn, "qiv2_quota_full_in_seconds",
         "Time until the mailbox is forecast to be full, from its history, in whole days as seconds (0: full "
         "now); only when known."},
        {FailedRounds, "qiv2_quota_check_failed_rounds",
         "Rounds of checks in a row in which the check of the mailbox failed (0 after a success)."},
    };
    const QStringList labels = promLabels(results);
    const bool roundsCounted = std::any_of(results.begin(), results.end(),
                                           [](const TCheckResult& r) { return r.FailedRounds >= 0; });
    QString out;
    for (const Metric& metric : metrics) {
        if (metric.series == FailedRounds && !roundsCounted)
            continue;
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n")
                   .arg(QLatin1String(metric.name), QLatin1String(metric.help));
        for (qsizetype i = 0; i < results.size(); ++i) {
            const TCheckResult& r = results[i];
            const bool ok = !r.Quota.EndWithError;
            QString value;
            switch (metric.series) {
            case Used:
                value = ok ? QString::number(r.Quota.Used * kKiB) : QString();
                break;
            case Limit:
                value = ok ? QString::number(r.Quota.Max * kKiB) : QString();
                break;
            case Percent:
                value = ok ? QString::number(r.Quota.Percent) : QString();
                break;
            case Success:
                value = ok ? QStringLiteral("1") : QStringLiteral("0");
                break;
            case Duration:
                value = QString::number(r.DurationUs / 1e6, 'f', 6);
                break;
            case FullIn:
                value = r.Forecast.Known() ? QString::number(qint64(r.Forecast.Days) * 86400) : QString();
                break;
            case FailedRounds:
                value = r.FailedRounds >= 0 ? QString::number(r.FailedRounds) : QString();
                break;
            }
            if (value.isEmpty())
                continue; // no figures for a failed check, no forecast without one
            out += QStringLiteral("%1{%2} %3\n").arg(QLatin1String(metric.name), labels[i], value);
        }
    }
    return out;
}

} // namespace

int CheckExitCode(const QList<TCheckResult>& results, int threshold, int critical) {
    int code = 0;
    for (const TCheckResult& r : results) {
        if (r.Quota.EndWithError || r.Quota.Percent >= critical)
            code = std::max(code, 2);
        else if (r.Quota.Percent >= threshold)
            code = std::max(code, 1);
    }
    return code;
}

QString FormatCheckReport(TCheckFormat format, const QList<TCheckResult>& results, int threshold,
                          int critical) {
    switch (format) {
    case TCheckFormat::Json:
        return json(results);
    case TCheckFormat::Nagios:
        return nagios(results, threshold, critical);
    case TCheckFormat::Prometheus:
        return prometheus(results);
    case TCheckFormat::Table:
        break;
    }
    return table(results, threshold);
}

QString NagiosUnknownLine(const QString& reason) {
    return "QUOTA UNKNOWN - " + pluginText(reason) + '\n';
}
