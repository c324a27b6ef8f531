#pragma once

#include <QString>
#include <QtGlobal>

// Face index for a percentage: "0" green up to 60, "1" yellow up to 85, "2" red above.
QString FaceForPercent(qint64 percent);
// Used × 100 / limit, truncated, without overflow; -1 when there is no limit (0 or below).
qint64 MailboxPercent(qint64 used, qint64 limit);
