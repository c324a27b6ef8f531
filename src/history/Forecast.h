#pragma once

#include "history/HistoryStore.h"

#include <QList>
#include <QString>

// When a mailbox will be full, from the straight line that fits its recent readings best.
struct TForecast {
    enum Kind { None, InDays, NotWithinYear, Full };
    Kind kind = None;
    int Days = 0; // InDays, NotWithinYear: whole days from now until used reaches the limit; Full: 0

    bool Known() const { return kind != None; }
    bool operator==(const TForecast&) const = default;
};

inline constexpr int kForecastWindowDays = 30;

// Readings oldest first. Uses the successful ones of the last 30 days with a limit; needs at least three
// over at least a day, growth, and a limit in the newest successful reading. A drop of more than a tenth
// between two readings (a clean-up) starts the fit after it. Readings after nowMs do not count.
// The whole computation on readings at hand; the program's forecasts come from ForecastFor, which gives the
// same from the store's sums.
TForecast ForecastFull(const QList<THistoryReading>& readings, qint64 nowMs);
// The same from sums the store computed.
TForecast ForecastFromSums(const TFitSums& sums, qint64 nowMs);
// The sums once reading, newer than every reading in them, is added: the same the store gives after it is
// written.
TFitSums WithReading(TFitSums sums, const THistoryReading& reading);
// The forecast once reading, the newest at nowMs, is added to readings whose sums (from nowMs back over the
// forecast's window) are kept: the same ForecastFor gives after the reading is written, so that a report can
// be out before the write.
TForecast ForecastWithReading(const TFitSums& kept, const THistoryReading& reading, qint64 nowMs);
// The readings with the message count as their figures (the fullest message limit of each; none: no limit),
// for the forecast of a mailbox whose headline is its message count. Message limits are rare, so their
// forecast is computed from the readings themselves, with no sums kept for it.
QList<THistoryReading> MessageSeries(QList<THistoryReading> readings);
// "full in about N days", "not within a year", "full now"; empty when there is none.
QString ForecastText(const TForecast& forecast);

// The grid row's tooltip, one line each: host, user, last check, last successful check, the last error
// when the last check failed, the server's alert text and the forecast. Times in local time; a reading
// dated after nowMs (the clock was ahead) is not the last check.
QStringList HistoryToolTipLines(const TMailAccount& account, THistoryStore& store, qint64 nowMs);
// One account's forecast now, from its stored readings: the one forecast every view and report shows. It is
// the forecast of the headline resource (storage or messages) of the newest successful reading.
TForecast ForecastFor(const THistoryIdentity& identity, THistoryStore& store, qint64 nowMs);
