#pragma once

#include "model/MailAccountClass.h"

#include <QHash>
#include <QObject>
#include <QSet>

class IDesktopNotifier;
class THistoryPresenter;

// The desktop notifications a check's result calls for: the occupancy over the threshold, the forecast of a
// mailbox filling up, and the server's own alerts. GUI thread.
class TQuotaAlerts : public QObject {
public:
    // notifier: none where the desktop has no notification service. history: the forecast's readings.
    TQuotaAlerts(IDesktopNotifier* notifier, THistoryPresenter& history, QObject* parent);

    void SendQuotaAlert(const TMailAccount& account, int percent);
    // The forecast and server alerts after a row update.
    void SendHistoryAlerts(const TMailAccount& account, const TQuota& quota, const QString& errorText);

private:
    IDesktopNotifier* FNotifier;
    THistoryPresenter& FHistory;
    // Per account: the forecast's days last notified, and the server texts already notified.
    QHash<QString, int> FForecastAlerted;
    QSet<QString> FServerAlertsShown;
};
