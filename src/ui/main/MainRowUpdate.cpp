// A refresh result's alerts; replaced refresh tokens.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/QuotaResources.h"
#include "oauth2/OAuth2Grants.h"
#include "ui/editor/frmEdit.h"
#include "ui/main/MailboxesPage.h"
#include "ui/main/Main.h"
#include "ui/main/QuotaAlerts.h"
#include "ui/main/SettingsWriter.h"

#include <QCoreApplication>
#include <QPointer>

void TForm1::UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) {
    const std::optional<TMailAccount> account = tabMailboxes->WriteCheckResult(row, quota, errorText);
    if (!account)
        return;
    // Only a reading with a limit has a percentage to compare.
    const bool alert = errorText.isEmpty() && QuotaHeadline(quota);
    if (alert && quota.Percent >= TheSettings.OccupationThreshold)
        FAlerts->SendQuotaAlert(*account, quota.Percent);
    FAlerts->SendHistoryAlerts(*account, quota, errorText);
}

void TForm1::WatchRotatedRefreshTokens(bool on) {
    if (!on) {
        SetRotatedRefreshTokenHandler({});
        return;
    }
    // Posted through the application object, which outlives the window: once the window is gone the new
    // token reaches nobody (the window has saved what it had).
    SetRotatedRefreshTokenHandler(
        [window = QPointer<TForm1>(this)](const QString& oldToken, const QString& newToken) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [window, oldToken, newToken] {
                    if (window)
                        window->ApplyRotatedRefreshToken(oldToken, newToken);
                },
                Qt::QueuedConnection);
        });
}

void TForm1::ApplyRotatedRefreshToken(const QString& oldToken, const QString& newToken) {
    if (Form2)
        Form2->ReplaceRefreshToken(oldToken, newToken);
    int replaced = 0;
    for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
        TMailAccount account = MailAccounts.Get(i);
        if (oldToken.isEmpty() || account.RefreshToken != oldToken)
            continue;
        account.RefreshToken = newToken;
        MailAccounts.Set(i, account);
        ++replaced;
    }
    if (replaced == 0) {
        LogMessage(QStringLiteral("No account holds the replaced refresh token any more"));
        return;
    }
    LogMessage(QStringLiteral("Saving %1 new refresh token(s)").arg(replaced));
    FSettingsWriter->SaveAccountsAndSettings();
}
