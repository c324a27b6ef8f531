/*
 * Predicts when a mailbox fills up by fitting a least-squares line of used size against days over
 * its recent successful readings. The sums of such a fit come either from raw readings
 * (ForecastFull, WithReading) or from the history store, and ForecastFromSums turns them into a
 * result. ForecastFor picks the path: storage uses the store's kept sums, while a message-count
 * headline rebuilds the series from raw readings through MessageSeries. The result is turned into
 * the text shown in the account's tooltip.
 */
#include "history/Forecast.h"

#include "model/QuotaFace.h"
#include "model/QuotaResources.h"

#include <QDateTime>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Forecasts further out than this many days are reported as NotWithinYear and not as a day count.
constexpr int kNotWithinDays = 365;

} // namespace

TForecast ForecastFromSums(const TFitSums& s, qint64 nowMs) {
    if (s.Count == 0 || s.LimitGone)
        return {};
    // Full is decided before the count and span checks, so a single reading at or over its limit
    // already gives "full now".
    if (s.LatestUsedKB >= s.LatestLimitKB)
        return {TForecast::Full, 0};
    if (s.Count < 3 || s.LastMs - s.FirstMs < kMsPerDay)
        return {};
    const double n = double(s.Count);
    // Least-squares slope: for readings at days 0, 1, 2 with 100, 110, 120 KB, n=3, Sx=3, Sy=330,
    // Sxx=5, Sxy=350, slope=(1050-990)/(15-9)=10 KB a day.
    const double slope = (n * s.Sxy - s.Sx * s.Sy) / (n * s.Sxx - s.Sx * s.Sx); // KB a day
    // This also rejects NaN, so a flat or shrinking mailbox gives no forecast.
    if (!(slope > 0))
        return {};
    const double intercept = (s.Sy - slope * s.Sx) / n;
    // Continuing the example with limit 200: intercept=(330-30)/3=100, so fullAt=(200-100)/10=10
    // days after the first reading; if now is day 2, days is 8.
    const double fullAt = (double(s.LatestLimitKB) - intercept) / slope; // days since the first reading
    const double days = fullAt - double(nowMs - s.FirstMs) / kMsPerDay;
    // Below the limit now, so never "0 days": the line may cross a little before its last point.
    const double rounded = std::max(1.0, std::round(days));
    if (rounded > kNotWithinDays)
        return {TForecast::NotWithinYear, int(std::min(rounded, double(INT_MAX)))};
    return {TForecast::InDays, int(rounded)};
}

TForecast ForecastFull(const QList<THistoryReading>& readings, qint64 nowMs) {
    // Readings after nowMs are left out as well as those older than the window, so a clock that
    // was ahead cannot make a reading count.
    const qint64 since = nowMs - kForecastWindowDays * kMsPerDay;
    QList<const THistoryReading*> window;
    const THistoryReading* newest = nullptr; // successful, with a limit or not
    for (const THistoryReading& r : readings) {
        if (!r.Ok || r.TimeMs < since || r.TimeMs > nowMs)
            continue;
        newest = &r;
        // Readings without a limit still update newest, which decides LimitGone, but they never
        // enter the fit.
        if (r.LimitKB > 0)
            window.append(&r);
    }
    if (window.isEmpty())
        return {};
    qsizetype start = 0;
    // The fit starts at the latest clean-up: a reading below (1 - kCleanUpDrop) times the one
    // before it. Readings before it are ignored.
    for (qsizetype i = 1; i < window.size(); ++i)
        if (double(window[i]->UsedKB) < double(window[i - 1]->UsedKB) * (1.0 - kCleanUpDrop))
            start = i;
    TFitSums s;
    s.FirstMs = window[start]->TimeMs;
    s.LastMs = window.last()->TimeMs;
    s.LatestUsedKB = window.last()->UsedKB;
    s.LatestLimitKB = window.last()->LimitKB;
    // A newest successful reading with no limit means the limit went away, and then there is no
    // forecast even if older readings had one.
    s.LimitGone = newest->LimitKB <= 0;
    for (qsizetype i = start; i < window.size(); ++i) {
        const double x = double(window[i]->TimeMs - s.FirstMs) / kMsPerDay;
        const double y = double(window[i]->UsedKB);
        ++s.Count;
        s.Sx += x;
        s.Sy += y;
        s.Sxx += x * x;
        s.Sxy += x * y;
    }
    return ForecastFromSums(s, nowMs);
}

TFitSums WithReading(TFitSums s, const THistoryReading& reading) {
    // A failed check leaves the sums exactly as they were.
    if (!reading.Ok)
        return s;
    // A reading without a limit only sets LimitGone; the sums stay, so a later reading with a
    // limit continues the same line.
    s.LimitGone = reading.LimitKB <= 0;
    if (s.LimitGone)
        return s;
    // A clean-up starts the line again, at this reading.
    if (s.Count == 0 || double(reading.UsedKB) < double(s.LatestUsedKB) * (1.0 - kCleanUpDrop)) {
        s = TFitSums();
        s.FirstMs = reading.TimeMs;
    }
    // x is measured in days from FirstMs, as in ForecastFull, so both paths give the same sums for
    // the same readings.
    const double x = double(reading.TimeMs - s.FirstMs) / kMsPerDay;
    const double y = double(reading.UsedKB);
    ++s.Count;
    s.Sx += x;
    s.Sy += y;
    s.Sxx += x * x;
    s.Sxy += x * y;
    s.LastMs = reading.TimeMs;
    s.LatestUsedKB = reading.UsedKB;
    s.LatestLimitKB = reading.LimitKB;
    return s;
}

TForecast ForecastWithReading(const TFitSums& kept, const THistoryReading& reading, qint64 nowMs) {
    return ForecastFromSums(WithReading(kept, reading), nowMs);
}

QString ForecastText(const TForecast& forecast) {
    switch (forecast.kind) {
    case TForecast::InDays:
        // Exactly 1 day is singular; the NotWithinYear count is never shown.
        return forecast.Days == 1 ? QStringLiteral("full in about 1 day")
                                  : QStringLiteral("full in about %1 days").arg(forecast.Days);
    case TForecast::NotWithinYear:
        return QStringLiteral("not within a year");
    case TForecast::Full:
        return QStringLiteral("full now");
    case TForecast::None:
        break;
    }
    return {};
}

QList<THistoryReading> MessageSeries(QList<THistoryReading> readings) {
    for (THistoryReading& r : readings) {
        const TQuota quota = r.Quota();
        const TQuotaResource* fullest = nullptr;
        // Only message resources with a limit are candidates; the one with the highest percentage
        // of its limit wins.
        for (const TQuotaResource& resource : quota.Resources)
            if (QuotaResourceKind(resource.Name) == TQuotaResourceKind::Messages && resource.Limit > 0 &&
                (!fullest || MailboxPercent(resource.Usage, resource.Limit) >
                                 MailboxPercent(fullest->Usage, fullest->Limit)))
                fullest = &resource;
        // A reading with no such resource gets a limit of 0, which ForecastFull leaves out of the
        // fit.
        r.UsedKB = fullest ? fullest->Usage : 0;
        r.LimitKB = fullest ? fullest->Limit : 0;
    }
    return readings;
}

TForecast ForecastFor(const THistoryIdentity& identity, THistoryStore& store, qint64 nowMs) {
    const qint64 since = nowMs - kForecastWindowDays * kMsPerDay;
    // The newest successful reading up to now decides which resource is forecast, even if older
    // readings had another headline.
    const std::optional<THistoryReading> newest = store.Last(identity, nowMs, true);
    if (!newest)
        return {};
    if (HeadlineIsMessages(newest->Quota()))
        return ForecastFull(MessageSeries(store.Readings(identity, since)), nowMs);
    return ForecastFromSums(store.FitSums(identity, since, nowMs), nowMs);
}

QStringList HistoryToolTipLines(const TMailAccount& account, THistoryStore& store, qint64 nowMs) {
    const THistoryIdentity id = THistoryIdentity::Of(account);
    auto when = [](const std::optional<THistoryReading>& r) {
        return r ? QDateTime::fromMSecsSinceEpoch(r->TimeMs).toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                 : QStringLiteral("never");
    };
    QStringList lines{account.Host.trimmed(), "User: " + account.User.trimmed()};
    lines << QuotaResourceLines(StoredQuota(account));
    const std::optional<THistoryReading> last = store.Last(id, nowMs);
    lines << "Last check: " + when(last) + (last && !last->Ok ? QStringLiteral(" (failed)") : QString());
    // The earlier result is reused when the last check succeeded; otherwise a second query finds
    // the last successful one.
    lines << "Last successful check: " + when(last && last->Ok ? last : store.Last(id, nowMs, true));
    if (last && !last->Ok)
        lines << "Last error: " + last->Error;
    if (last && !last->Alert.isEmpty())
        lines << "Server alert: " + QString(last->Alert).replace(u'\n', QLatin1String(" / "));
    const QString forecast = ForecastText(ForecastFor(id, store, nowMs));
    lines << "Forecast: " + (forecast.isEmpty() ? QStringLiteral("none") : forecast);
    return lines;
}
