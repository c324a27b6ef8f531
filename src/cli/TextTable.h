#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Rows as left-aligned columns two spaces apart, one line each.
QString FormatTextTable(const QList<QStringList>& rows);
