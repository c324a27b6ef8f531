#pragma once

#include "model/QuotaResources.h"

#include <QMetaType>

Q_DECLARE_METATYPE(QList<TQuotaResource>)

// A check's result with one storage resource, as most servers answer.
inline TQuota storageQuota(qint64 usedKB, qint64 limitKB) {
    TQuota quota;
    SetQuotaResources(quota, {{QStringLiteral("User quota"), QStringLiteral("STORAGE"), usedKB, limitKB}});
    return quota;
}
