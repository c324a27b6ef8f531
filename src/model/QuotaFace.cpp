#include "model/QuotaFace.h"

QString FaceForPercent(qint64 percent) {
    if (percent <= 60)
        return QStringLiteral("0");
    if (percent <= 85)
        return QStringLiteral("1");
    return QStringLiteral("2");
}

qint64 MailboxPercent(qint32 kbUsed, qint32 kbMax) {
    if (kbMax <= 0)
        return -1;
    return qint64(kbUsed) * 100 / kbMax;
}
