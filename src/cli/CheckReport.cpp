#include "cli/CheckReport.h"

#include "cli/TextTable.h"
#include "model/FormatByteSize.h"
#include "model/QuotaResources.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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
        const bool hasLimit = QuotaHeadline(r.Quota) != nullptr;
        const TQuotaFigureTexts figures = QuotaFigureTexts(r.Quota);
        rows << QStringList{r.Host,
                            r.User,
                            failed ? QStringLiteral("-") : figures.Used,
                            failed ? QStringLiteral("-") : figures.Limit,
                            failed || !hasLimit ? QStringLiteral("-")
                                                : QString::number(r.Quota.Percent) + '%' +
                                                      (HeadlineIsMessages(r.Quota) ? " of messages" : ""),
                            fullInText(r.Forecast),
                            stateText(r, threshold),
                            QString::number((r.DurationUs + 500) / 1000) + " ms"};
    }
    return FormatTextTable(rows);
}

QString json(const QList<TCheckResult>& results) {
    QJsonArray array;
    for (const TCheckResult& r : results) {
        const TQuotaResource* headline = QuotaHeadline(r.Quota);
        array.append(
            QJsonObject{{"host", r.Host},
                        {"user", r.User},
                        {"used_kb", QJsonValue(r.Quota.Used)},
                        {"limit_kb", QJsonValue(r.Quota.Max)},
                        {"percent", r.Quota.Percent},
                        {"headline", headline ? QJsonValue(headline->Name) : QJsonValue()},
                        {"resources", QuotaResourcesJson(r.Quota.Resources)},
                        {"error", r.Quota.EndWithError ? QJsonValue(r.Quota.Error) : QJsonValue()},
                        {"duration_ms", (r.DurationUs + 500) / 1000},
                        {"full_in_days", r.Forecast.Known() ? QJsonValue(r.Forecast.Days) : QJsonValue()},
                        {"alert", r.Quota.Alert.isEmpty() ? QJsonValue() : QJsonValue(r.Quota.Alert)}});
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)) + '\n';
}

// What names a resource beside its mailbox in a label: nothing for storage in its only root, else the
// resource ("messages") and, where the server names several roots, the root.
QString resourceSuffix(const TQuotaResource& q, bool severalRoots) {
    QString suffix;
    switch (QuotaResourceKind(q.Name)) {
    case TQuotaResourceKind::Storage:
        break;
    case TQuotaResourceKind::Messages:
        suffix = QStringLiteral(" messages");
        break;
    case TQuotaResourceKind::Other:
        suffix = ' ' + q.Name.toLower();
        break;
    }
    if (severalRoots)
        suffix += " (" + q.Root + ')';
    return suffix;
}

// part × share / 100 without overflow.
qint64 shareOf(qint64 whole, int percent) {
    return qint64(static_cast<__int128>(whole) * percent / 100);
}

// Monitoring-plugin label: single quotes doubled, no '=' or line breaks.
QString perfLabel(const TCheckResult& r, const QString& suffix = QString()) {
    QString label = r.User + '@' + r.Host + suffix;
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
            problems << who + ' ' + QString::number(r.Quota.Percent) + '%' +
                            (HeadlineIsMessages(r.Quota) ? " of the message limit" : "");
        }
    }
    QString summary = QString::number(results.size()) + " mailboxes checked";
    if (over)
        summary += ", " + QString::number(over) + " at or above " + QString::number(threshold) + '%';
    if (failed)
        summary += ", " + QString::number(failed) + " failed";
    if (!problems.isEmpty())
        summary += " (" + problems.join(QStringLiteral("; ")) + ')';

    // One entry a limited resource; a mailbox's storage always has one, with its limit or without.
    QStringList perf;
    for (const TCheckResult& r : results) {
        if (r.Quota.EndWithError) {
            perf << perfLabel(r) + "=U";
            continue;
        }
        const bool severalRoots = HasSeveralRoots(r.Quota.Resources);
        const auto entry = [&](const QString& label, qint64 used, qint64 limit, const char* unit) {
            perf << QStringLiteral("%1=%2%3;%4;%5;0;%6")
                        .arg(label)
                        .arg(used)
                        .arg(QLatin1String(unit))
                        .arg(shareOf(limit, threshold))
                        .arg(shareOf(limit, critical))
                        .arg(limit);
        };
        if (!severalRoots) {
            const qint64 used = KiBToBytes(r.Quota.Used);
            if (r.Quota.Max > 0)
                entry(perfLabel(r), used, KiBToBytes(r.Quota.Max), "B");
            else
                perf << QStringLiteral("%1=%2B;;;0;").arg(perfLabel(r)).arg(used);
        }
        for (const TQuotaResource& q : r.Quota.Resources) {
            const bool storage = QuotaResourceKind(q.Name) == TQuotaResourceKind::Storage;
            if (q.Limit <= 0 || (storage && !severalRoots))
                continue;
            const QString label = perfLabel(r, resourceSuffix(q, severalRoots));
            if (storage)
                entry(label, KiBToBytes(q.Usage), KiBToBytes(q.Limit), "B");
            else
                entry(label, q.Usage, q.Limit, "");
        }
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
// accounts' places in it, so that no two series share their labels. Compared as they go out (UTF-8): two
// names that differ only in a lone surrogate, which becomes one replacement character, are two mailboxes.
QStringList promLabels(const QList<TCheckResult>& results) {
    auto mailbox = [](const TCheckResult& r) {
        return QString::fromUtf8(QStringLiteral("host=\"%1\",port=\"%2\",user=\"%3\"")
                                     .arg(promLabelValue(r.Host))
                                     .arg(r.Port)
                                     .arg(promLabelValue(r.User))
                                     .toUtf8());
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
    enum Series {
        Used,
        Limit,
        UsedMessages,
        LimitMessages,
        Ratio,
        Percent,
        Success,
        Duration,
        FullIn,
        FailedRounds
    };
    struct Metric {
        Series series;
        const char* name;
        const char* help;
    };
    static const Metric metrics[] = {
        {Used, "qiv2_quota_used_bytes",
         "Storage in use in the INBOX's quota root (each root where the server names several), in bytes."},
        {Limit, "qiv2_quota_limit_bytes",
         "Storage limit of the INBOX's quota root (each root where the server names several), in bytes (0: "
         "no limit announced)."},
        {UsedMessages, "qiv2_quota_used_messages",
         "Messages counted against the INBOX's quota root, where the server limits them."},
        {LimitMessages, "qiv2_quota_limit_messages", "Message limit of the INBOX's quota root."},
        {Ratio, "qiv2_quota_used_ratio",
         "The fullest limited resource (storage or messages, of any quota root): usage over limit, 0 to 1."},
        {Percent, "qiv2_quota_percent",
         "The fullest limited resource (storage or messages) as a whole percentage of its limit."},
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
        const auto sample = [&](qsizetype i, const QString& value, const QString& more = QString()) {
            out += QStringLiteral("%1{%2%3} %4\n").arg(QLatin1String(metric.name), labels[i], more, value);
        };
        for (qsizetype i = 0; i < results.size(); ++i) {
            const TCheckResult& r = results[i];
            const bool ok = !r.Quota.EndWithError;
            const bool severalRoots = HasSeveralRoots(r.Quota.Resources);
            // A resource's series, one a root where the server names several.
            const auto resources = [&](TQuotaResourceKind kind, bool limit) {
                for (const TQuotaResource& q : r.Quota.Resources) {
                    if (QuotaResourceKind(q.Name) != kind)
                        continue;
                    const qint64 value = limit ? q.Limit : q.Usage;
                    sample(i,
                           QString::number(kind == TQuotaResourceKind::Storage ? KiBToBytes(value) : value),
                           severalRoots ? QStringLiteral(",root=\"%1\"").arg(promLabelValue(q.Root))
                                        : QString());
                }
            };
            const TQuotaResource* headline = QuotaHeadline(r.Quota);
            switch (metric.series) {
            case Used:
            case Limit:
                if (ok && severalRoots)
                    resources(TQuotaResourceKind::Storage, metric.series == Limit);
                else if (ok)
                    sample(i,
                           QString::number(KiBToBytes(metric.series == Limit ? r.Quota.Max : r.Quota.Used)));
                break;
            case UsedMessages:
            case LimitMessages:
                if (ok)
                    resources(TQuotaResourceKind::Messages, metric.series == LimitMessages);
                break;
            case Ratio:
                if (ok && headline)
                    sample(i, QString::number(
                                  std::clamp(double(headline->Usage) / double(headline->Limit), 0.0, 1.0),
                                  'g', 6));
                break;
            case Percent:
                if (ok)
                    sample(i, QString::number(r.Quota.Percent));
                break;
            case Success:
                sample(i, ok ? QStringLiteral("1") : QStringLiteral("0"));
                break;
            case Duration:
                sample(i, QString::number(r.DurationUs / 1e6, 'f', 6));
                break;
            case FullIn:
                if (r.Forecast.Known())
                    sample(i, QString::number(qint64(r.Forecast.Days) * 86400));
                break;
            case FailedRounds:
                if (r.FailedRounds >= 0)
                    sample(i, QString::number(r.FailedRounds));
                break;
            }
        }
    }
    return out;
}

} // namespace

QJsonArray QuotaResourcesJson(const QList<TQuotaResource>& resources) {
    QJsonArray array;
    for (const TQuotaResource& q : resources)
        array.append(QJsonObject{{"root", q.Root},
                                 {"name", q.Name},
                                 {"usage", QJsonValue(q.Usage)},
                                 {"limit", QJsonValue(q.Limit)}});
    return array;
}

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
