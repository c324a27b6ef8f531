#pragma once

#include "history/HistoryStore.h"

#include <QList>
#include <QString>

enum class THistoryFormat { Table, Json, Csv };

// The readings as qiv2-cli history prints them. JSON and CSV carry host, port, user, time (ISO 8601, UTC),
// used_kb, limit_kb, ok, error and alert; JSON has null for a missing error or alert, CSV an empty field.
QString FormatHistoryReport(THistoryFormat format, const QList<THistoryRow>& rows);
