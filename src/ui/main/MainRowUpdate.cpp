// One refresh result into its grid row and its account, and the alerts it calls for; replaced refresh tokens.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/FormatByteSize.h"
#include "model/QuotaFace.h"
#include "oauth2/OAuth2Grants.h"
#include "ui/editor/frmEdit.h"
#include "ui/main/Main.h"
#include "ui/main/QuotaAlerts.h"
#include "ui/main/SettingsWriter.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

// The row's cells reach the view as one change however the update ends, and a moment later: the worker
// waits for this hand-over and then for the next one (its progress caption), and a repaint in between
// would stand in its way. Later, the repaint runs while the worker talks to the next server.
class TRowUpdate {
public:
    explicit TRowUpdate(TMailboxGridModel* model) : FModel(model) { FModel->BeginUpdate(); }
    ~TRowUpdate() { FModel->EndUpdate(TMailboxGridModel::kLater); }
    TRowUpdate(const TRowUpdate&) = delete;
    TRowUpdate& operator=(const TRowUpdate&) = delete;

private:
    TMailboxGridModel* FModel;
};

} // namespace

void TForm1::UI_UpdateRow(int row, const TQuota& quota, const QString& errorText) {
    if (row < 0 || row >= Lista->RowCount()) {
        LogMessage("UI_UpdateRow: invalid row " + QString::number(row));
        return;
    }
    bool alert = false;
    TMailAccount account;
    {
        const TRowUpdate update(Lista->Model());
        account = MailAccounts.Get(row);
        account.KBUsed = quota.Used;
        account.KBMax = quota.Max;
        MailAccounts.Set(row, account);

        const QString prefix = "Row " + QString::number(row) + " (" + Lista->Cells(colHost, row) + "): ";
        if (!errorText.isEmpty()) {
            Lista->SetCells(colPercent, row, QStringLiteral("-"));
            Lista->SetCells(colUsed, row, QStringLiteral("-"));
            Lista->SetCells(colMax, row, QStringLiteral("-"));
            Lista->SetCells(colGlyph, row, QStringLiteral("2"));
            LogMessage(prefix + "ERROR - " + errorText);
        } else {
            Lista->SetCells(colUsed, row, FormatByteSize(qint64(quota.Used) * 1024));
            if (quota.Max != 0) {
                Lista->SetCells(colMax, row, FormatByteSize(qint64(quota.Max) * 1024));
                Lista->SetCells(colPercent, row, QString::number(quota.Percent) + "%");
                Lista->SetCells(colGlyph, row, FaceForPercent(quota.Percent));
                LogMessage(prefix + QString::number(quota.Percent) + "% used");
                alert = true;
            } else {
                Lista->SetCells(colMax, row, QStringLiteral("N/A"));
                Lista->SetCells(colPercent, row, QStringLiteral("N/A"));
                Lista->SetCells(colGlyph, row, QStringLiteral("0"));
                LogMessage(prefix + "Quota not available");
            }
        }
        Lista->FitColumnsToRow(row);
    }
    if (alert && quota.Percent >= TheSettings.OccupationThreshold)
        FAlerts->SendQuotaAlert(account, quota.Percent);
    FAlerts->SendHistoryAlerts(account, quota, errorText);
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
