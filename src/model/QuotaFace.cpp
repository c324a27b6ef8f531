#include "model/QuotaFace.h"

#include <limits>

QString FaceForPercent(qint64 percent) {
    if (percent <= 60)
        return QStringLiteral("0");
    if (percent <= 85)
        return QStringLiteral("1");
    return QStringLiteral("2");
}

qint64 MailboxPercent(qint64 used, qint64 limit) {
    if (limit <= 0)
        return -1;
    const __int128 percent = static_cast<__int128>(used) * 100 / limit;
    return percent > std::numeric_limits<qint64>::max() ? std::numeric_limits<qint64>::max()
                                                        : qint64(percent);
}
