#include "history/Forecast.h"

#include <QDateTime>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr int kNotWithinDays = 365;
// More than this fraction gone between two readings is the user cleaning up, not noise.
constexpr double kCleanUpDrop = 0.10;

} // namespace

TForecast ForecastFull(const QList<THistoryReading>& readings, qint64 nowMs) {
    const qint64 since = nowMs - kForecastWindowDays * kMsPerDay;
    QList<const THistoryReading*> window;
    for (const THistoryReading& r : readings)
        if (r.Ok && r.LimitKB > 0 && r.TimeMs >= since && r.TimeMs <= nowMs)
            window.append(&r);
    if (window.isEmpty())
        return {};
    const THistoryReading& latest = *window.last();
    if (latest.UsedKB >= latest.LimitKB)
        return {TForecast::Full, 0};

    qsizetype start = 0;
    for (qsizetype i = 1; i < window.size(); ++i)
        if (double(window[i]->UsedKB) < double(window[i - 1]->UsedKB) * (1.0 - kCleanUpDrop))
            start = i;
    const qsizetype n = window.size() - start;
    if (n < 3 || latest.TimeMs - window[start]->TimeMs < kMsPerDay)
        return {};

    // Days since the first point keep the sums small enough for doubles.
    const qint64 t0 = window[start]->TimeMs;
    double sx = 0, sy = 0;
    for (qsizetype i = start; i < window.size(); ++i) {
        sx += double(window[i]->TimeMs - t0) / kMsPerDay;
        sy += double(window[i]->UsedKB);
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (qsizetype i = start; i < window.size(); ++i) {
        const double dx = double(window[i]->TimeMs - t0) / kMsPerDay - mx;
        sxx += dx * dx;
        sxy += dx * (double(window[i]->UsedKB) - my);
    }
    const double slope = sxy / sxx; // KB a day
    if (!(slope > 0))
        return {};
    const double fullAt = mx + (double(latest.LimitKB) - my) / slope;
    const double days = fullAt - double(nowMs - t0) / kMsPerDay;
    // Below the limit now, so never "0 days": the line may cross a little before its last point.
    const double rounded = std::max(1.0, std::round(days));
    if (rounded > kNotWithinDays)
        return {TForecast::NotWithinYear, int(std::min(rounded, double(INT_MAX)))};
    return {TForecast::InDays, int(rounded)};
}

QString ForecastText(const TForecast& forecast) {
    switch (forecast.kind) {
    case TForecast::InDays:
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

TForecast ForecastFor(const THistoryIdentity& identity, THistoryStore& store, qint64 nowMs) {
    return ForecastFull(store.Readings(identity, nowMs - kForecastWindowDays * kMsPerDay), nowMs);
}

QStringList HistoryToolTipLines(const TMailAccount& account, THistoryStore& store, qint64 nowMs) {
    const THistoryIdentity id = THistoryIdentity::Of(account);
    auto when = [](const std::optional<THistoryReading>& r) {
        return r ? QDateTime::fromMSecsSinceEpoch(r->TimeMs).toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                 : QStringLiteral("never");
    };
    QStringList lines{account.Host.trimmed(), "User: " + account.User.trimmed()};
    const std::optional<THistoryReading> last = store.Last(id);
    lines << "Last check: " + when(last) + (last && !last->Ok ? QStringLiteral(" (failed)") : QString());
    lines << "Last successful check: " + when(last && last->Ok ? last : store.Last(id, true));
    if (last && !last->Ok)
        lines << "Last error: " + last->Error;
    if (last && !last->Alert.isEmpty())
        lines << "Server alert: " + QString(last->Alert).replace(u'\n', QLatin1String(" / "));
    const QString forecast = ForecastText(ForecastFor(id, store, nowMs));
    lines << "Forecast: " + (forecast.isEmpty() ? QStringLiteral("none") : forecast);
    return lines;
}
