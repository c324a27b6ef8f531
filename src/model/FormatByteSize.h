#pragma once

#include <QString>
#include <QtGlobal>

// "N/A" below 0, whole bytes below 1024, else two decimals of KB, MB, GB or TB (locale separator).
QString FormatByteSize(qint64 bytes);
// KiB (the unit of quota figures) in bytes, at most the largest qint64.
qint64 KiBToBytes(qint64 kib);
