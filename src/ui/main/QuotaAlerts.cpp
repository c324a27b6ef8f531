/*
 * Sends the desktop notifications one account's check calls for: an occupancy alert with usage
 * figures, each new server alert line, and a warning when the history forecast has the mailbox
 * filling within the configured days. Both methods catch and log exceptions, so a failed
 * notification never reaches the caller. Two per-account maps, keyed by user@host:port from the
 * history identity, remember the server texts already sent and the forecast days last sent, and
 * hold back repeats.
 */
#include "ui/main/QuotaAlerts.h"

#include "config/Configuration.h"
#include "history/Forecast.h"
#include "history/HistoryStore.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/FormatByteSize.h"
#include "model/QuotaResources.h"
#include "platform/DesktopNotifier.h"
#include "ui/main/HistoryPresenter.h"

#include <QDateTime>

namespace {

// For example, user "u", host "h" and port 993 give "u@h:993".
QString accountKey(const TMailAccount& account) {
    const THistoryIdentity id = THistoryIdentity::Of(account);
    return id.User + '@' + id.Host + ':' + QString::number(id.Port);
}

} // namespace

TQuotaAlerts::TQuotaAlerts(IDesktopNotifier* notifier, THistoryPresenter& history, QObject* parent)
    : QObject(parent), FNotifier(notifier), FHistory(history) {}

void TQuotaAlerts::SendQuotaAlert(const TMailAccount& account, int percent) {
    try {
        // A missing notifier is thrown so it ends in the same error log as a failed send.
        if (!FNotifier)
            throw TQiv2Error(QStringLiteral("no notification service"));
        // The name is built from the host alone, so accounts on one host share it.
        const QString name = "QuotaAlert_" + account.Host;
        const QString title = QStringLiteral("Mailbox Quota Alert");
        const QString percentText = QString::number(percent) + "%";
        const TQuota quota = StoredQuota(account);
        const TQuotaResource* headline = QuotaHeadline(quota);
        // The message count where that is the fuller: a storage figure far from its limit would mislead.
        const QString used =
            headline && HeadlineIsMessages(quota)
                ? "Messages: " + QString::number(headline->Usage) + " / " + QString::number(headline->Limit)
                : "Used: " + FormatByteSize(KiBToBytes(account.KBUsed)) + " / " +
                      FormatByteSize(KiBToBytes(account.KBMax));
        // The percentage appears twice in the body, once after the usage figures and once as
        // occupancy.
        const QString body = account.Host + " (" + account.User + ")\r\n" + used + " (" + percentText +
                             ")\r\nOccupancy: " + percentText;
        LogMessage("Sending notification for " + account.Host + " (" + percentText + " used)");
        FNotifier->Notify(name, title, body);
    } catch (const std::exception& e) {
        LogMessage("Error sending notification: " + ExceptionMessage(e), TLogLevel::Error);
    }
}

void TQuotaAlerts::SendHistoryAlerts(const TMailAccount& account, const TQuota& quota,
                                     const QString& errorText) {
    // Returning before the loop leaves no server text marked as shown.
    if (!FNotifier)
        return;
    const QString key = accountKey(account);
    const QString who = account.Host + " (" + account.User + ")";
    try {
        // Each distinct server text once per account and run; the server repeats it at every login.
        for (const QString& text : quota.Alert.split(u'\n', Qt::SkipEmptyParts)) {
            // Split lines cannot contain '\n', so joining key and text with it keeps different
            // pairs apart.
            if (FServerAlertsShown.contains(key + '\n' + text))
                continue;
            FServerAlertsShown.insert(key + '\n' + text);
            LogMessage("Sending server alert notification for " + account.Host);
            FNotifier->Notify("ServerAlert_" + key, QStringLiteral("Mail server alert"), who + "\r\n" + text);
        }

        const int alertDays = AppConfig()->ForecastAlertDays;
        // The forecast memory is dropped when alerts are off, the check failed, there is no
        // headline, or occupancy already reaches the threshold. A later return to a warning state
        // therefore notifies again.
        if (alertDays <= 0 || !errorText.isEmpty() || !QuotaHeadline(quota) ||
            quota.Percent >= TheSettings.OccupationThreshold) {
            FForecastAlerted.remove(key);
            return;
        }
        const TForecast forecast =
            ForecastFor(THistoryIdentity::Of(account), FHistory.Store(), QDateTime::currentMSecsSinceEpoch());
        // Only InDays and Full forecasts count. With alertDays 7, a forecast of 5 days notifies
        // and one of 10 days clears the memory.
        const bool soon = (forecast.kind == TForecast::InDays || forecast.kind == TForecast::Full) &&
                          forecast.Days <= alertDays;
        if (!soon) {
            FForecastAlerted.remove(key);
            return;
        }
        // Again only when the forecast moved by a day or more.
        if (FForecastAlerted.contains(key) && FForecastAlerted.value(key) == forecast.Days)
            return;
        // After a send at 5 days, another 5 stays silent and 4 sends again.
        FForecastAlerted.insert(key, forecast.Days);
        LogMessage("Sending forecast notification for " + account.Host + " (" + ForecastText(forecast) + ")");
        FNotifier->Notify("ForecastAlert_" + key, QStringLiteral("Mailbox filling up"),
                          who + "\r\n" + ForecastText(forecast));
    } catch (const std::exception& e) {
        LogMessage("Error sending notification: " + ExceptionMessage(e), TLogLevel::Error);
    }
}
