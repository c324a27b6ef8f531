/*
 * Turns stored readings into the text that the history command prints: an aligned table, one
 * compact JSON array on a single line, or CSV with CRLF line ends. FormatHistoryReport picks one
 * of three builders by format, and each walks the rows in the order given, splitting each row into
 * its identity (host, port, user) and its reading. All three show times as ISO 8601 in UTC. JSON
 * and CSV give sizes in KiB as stored, while the table shows them as readable byte sizes.
 */
#include "cli/HistoryReport.h"

#include "cli/CheckReport.h"
#include "cli/TextTable.h"
#include "model/FormatByteSize.h"
#include "model/QuotaResources.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Milliseconds since the epoch are read as UTC, so the text does not depend on the machine's time
// zone.
QString isoTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QString table(const QList<THistoryRow>& rows) {
    // The header fixes eight columns, and every row below supplies all eight so FormatTextTable
    // pads them alike.
    QList<QStringList> lines{{"Host", "Port", "User", "Time (UTC)", "Used", "Limit", "State", "Alert"}};
    for (const auto& [id, r] : rows) {
        // One line per reading, whatever the server or the error put in its texts.
        auto oneLine = [](QString text) { return text.replace(u'\n', u' ').replace(u'\r', u' '); };
        // A failed reading has no sizes, so both size columns show "-" and State carries the
        // error. A limit of 0 or less shows N/A.
        lines << QStringList{
            id.Host,
            QString::number(id.Port),
            id.User,
            isoTime(r.TimeMs),
            r.Ok ? FormatByteSize(KiBToBytes(r.UsedKB)) : QStringLiteral("-"),
            r.Ok ? (r.LimitKB > 0 ? FormatByteSize(KiBToBytes(r.LimitKB)) : QStringLiteral("N/A"))
                 : QStringLiteral("-"),
            r.Ok ? QStringLiteral("OK") : oneLine(r.Error),
            oneLine(r.Alert)};
    }
    return FormatTextTable(lines);
}

QString json(const QList<THistoryRow>& rows) {
    QJsonArray array;
    auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    for (const auto& [id, r] : rows) {
        // The headline can be null, and then JSON gets null for it.
        const TQuota quota = r.Quota();
        const TQuotaResource* headline = QuotaHeadline(quota);
        array.append(QJsonObject{{"host", id.Host},
                                 {"port", id.Port},
                                 {"user", id.User},
                                 {"time", isoTime(r.TimeMs)},
                                 {"used_kb", r.UsedKB},
                                 {"limit_kb", r.LimitKB},
                                 {"headline", headline ? QJsonValue(headline->Name) : QJsonValue()},
                                 {"resources", QuotaResourcesJson(quota.Resources)},
                                 {"ok", r.Ok},
                                 {"error", textOrNull(r.Error)},
                                 {"alert", textOrNull(r.Alert)}});
    }
    // Compact keeps the whole array on one line, and the trailing newline ends the output as the
    // other formats do.
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)) + '\n';
}

// RFC 4180: a field with a comma, a double quote or a line break is quoted, its double quotes doubled. A
// text that a spreadsheet would take for a formula (=, +, - or @ first: a server's alert can be
// "=HYPERLINK(...)") is quoted too, with an apostrophe before it, so that it stays text.
QString csvField(QString text) {
    // For example, "-5" and "@SUM(A1)" both count as formulas. An empty text never does.
    const bool formula = !text.isEmpty() && QStringView(u"=+-@").contains(text.front());
    if (!formula && !text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    // Doubling comes before wrapping, so a"b becomes "a""b". A formula such as =1+1 comes out as
    // "'=1+1".
    text.replace(u'"', QLatin1String("\"\""));
    return formula ? "\"'" + text + '"' : '"' + text + '"';
}

QString csv(const QList<THistoryRow>& rows) {
    // The header names match the JSON keys except headline and resources, which CSV leaves out.
    // Lines end in CRLF as RFC 4180 writes them.
    QString out = QStringLiteral("host,port,user,time,used_kb,limit_kb,ok,error,alert\r\n");
    // Port, time, sizes and ok cannot hold a comma, quote or line break, so only the free texts go
    // through csvField.
    for (const auto& [id, r] : rows)
        out += QStringList{csvField(id.Host),
                           QString::number(id.Port),
                           csvField(id.User),
                           isoTime(r.TimeMs),
                           QString::number(r.UsedKB),
                           QString::number(r.LimitKB),
                           r.Ok ? QStringLiteral("true") : QStringLiteral("false"),
                           csvField(r.Error),
                           csvField(r.Alert)}
                   .join(u',') +
               "\r\n";
    return out;
}

} // namespace

QString FormatHistoryReport(THistoryFormat format, const QList<THistoryRow>& rows) {
    switch (format) {
    case THistoryFormat::Json:
        return json(rows);
    case THistoryFormat::Csv:
        return csv(rows);
    case THistoryFormat::Table:
        break;
    }
    // Table is also what any format value other than Json or Csv falls to, since the switch
    // returns only for those two.
    return table(rows);
}
