// One refresh result into its grid row and its account, and the quota alert.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/FormatByteSize.h"
#include "model/QuotaFace.h"
#include "ui/main/Main.h"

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
        SendQuotaAlert(account, quota.Percent);
    SendHistoryAlerts(account, quota, errorText);
}

void TForm1::SendQuotaAlert(const TMailAccount& account, int percent) {
    try {
        if (!FPlatform.Notifier)
            throw TQiv2Error(QStringLiteral("no notification service"));
        const QString name = "QuotaAlert_" + account.Host;
        const QString title = QStringLiteral("Mailbox Quota Alert");
        const QString percentText = QString::number(percent) + "%";
        const QString body = account.Host + " (" + account.User +
                             ")\r\nUsed: " + FormatByteSize(qint64(account.KBUsed) * 1024) + " / " +
                             FormatByteSize(qint64(account.KBMax) * 1024) + " (" + percentText +
                             ")\r\nOccupancy: " + percentText;
        LogMessage("Sending notification for " + account.Host + " (" + percentText + " used)");
        FPlatform.Notifier->Notify(name, title, body);
    } catch (const std::exception& e) {
        LogMessage("Error sending notification: " + ExceptionMessage(e), TLogLevel::Error);
    }
}
