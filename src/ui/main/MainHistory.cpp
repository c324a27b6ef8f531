// The history of readings in the main window: forecast and server alerts after a row update, the row's
// tooltip, the history window and the background thinning of old readings.
#include "config/Configuration.h"
#include "history/Forecast.h"
#include "history/HistoryStore.h"
#include "imap/XOAuth2.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"
#include "ui/history/HistoryWindow.h"
#include "ui/main/Main.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SideDrawer.h"

#include <QDateTime>
#include <QMenu>
#include <QThread>

namespace {

QString accountKey(const TMailAccount& account) {
    const THistoryIdentity id = THistoryIdentity::Of(account);
    return id.User + '@' + id.Host + ':' + QString::number(id.Port);
}

} // namespace

void TForm1::SendHistoryAlerts(const TMailAccount& account, const TQuota& quota, const QString& errorText) {
    if (!FPlatform.Notifier)
        return;
    const QString key = accountKey(account);
    const QString who = account.Host + " (" + account.User + ")";
    try {
        // Each distinct server text once per account and run; the server repeats it at every login.
        for (const QString& text : quota.Alert.split(u'\n', Qt::SkipEmptyParts)) {
            if (FServerAlertsShown.contains(key + '\n' + text))
                continue;
            FServerAlertsShown.insert(key + '\n' + text);
            LogMessage("Sending server alert notification for " + account.Host);
            FPlatform.Notifier->Notify("ServerAlert_" + key, QStringLiteral("Mail server alert"),
                                       who + "\r\n" + text);
        }

        const int alertDays = AppConfig()->ForecastAlertDays;
        if (alertDays <= 0 || !errorText.isEmpty() || quota.Max <= 0 ||
            quota.Percent >= TheSettings.OccupationThreshold) {
            FForecastAlerted.remove(key);
            return;
        }
        if (!FHistory)
            FHistory = std::make_unique<THistoryStore>();
        const TForecast forecast =
            ForecastFor(THistoryIdentity::Of(account), *FHistory, QDateTime::currentMSecsSinceEpoch());
        const bool soon = (forecast.kind == TForecast::InDays || forecast.kind == TForecast::Full) &&
                          forecast.Days <= alertDays;
        if (!soon) {
            FForecastAlerted.remove(key);
            return;
        }
        // Again only when the forecast moved by a day or more.
        if (FForecastAlerted.contains(key) && FForecastAlerted.value(key) == forecast.Days)
            return;
        FForecastAlerted.insert(key, forecast.Days);
        LogMessage("Sending forecast notification for " + account.Host + " (" + ForecastText(forecast) + ")");
        FPlatform.Notifier->Notify("ForecastAlert_" + key, QStringLiteral("Mailbox filling up"),
                                   who + "\r\n" + ForecastText(forecast));
    } catch (const std::exception& e) {
        LogMessage("Error sending notification: " + ExceptionMessage(e), TLogLevel::Error);
    }
}

QStringList TForm1::RowToolTip(int row) {
    if (row < 0 || row >= MailAccounts.Count())
        return {};
    if (!FHistory)
        FHistory = std::make_unique<THistoryStore>();
    const TMailAccount account = MailAccounts.Get(row);
    QStringList lines = HistoryToolTipLines(account, *FHistory, QDateTime::currentMSecsSinceEpoch());
    // A refused grant is not tried again: the row says what ends that.
    if (!SignInAgainText(account).isEmpty())
        lines << "Sign in again: Edit the account and press " + OAuth2ProviderName(account.OAuth2Provider) +
                     " (its sign-in was refused)";
    return lines;
}

void TForm1::btnDrwHistoryClick() {
    FDrawer->SetDrawerOpen(false);
    ShowHistoryWindow(Lista->Row());
}

void TForm1::ShowHistoryWindow(int row) {
    if (row < 0 || row >= MailAccounts.Count())
        return;
    // One history window at a time, of the account asked for last.
    delete FHistoryWindow;
    FHistoryWindow = new THistoryWindow(MailAccounts.Get(row), 90, this);
    FHistoryWindow->show();
    FHistoryWindow->activateWindow();
}

void TForm1::ListaContextMenu(const QPoint& position) {
    const int row = Lista->rowAt(position.y());
    if (row < 0 || row >= Lista->RowCount())
        return;
    ListaCellClick(Lista->columnAt(position.x()), row);
    QMenu menu(this);
    QAction* mnuHistory = menu.addAction(QStringLiteral("History"));
    mnuHistory->setObjectName(QStringLiteral("mnuHistory"));
    mnuHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    connect(mnuHistory, &QAction::triggered, this, [this, row] { ShowHistoryWindow(row); });
    // Sorting from the keyboard: the same as a click on the column's header.
    QMenu* sortMenu = menu.addMenu(QStringLiteral("Sort by"));
    sortMenu->setObjectName(QStringLiteral("mnuSort"));
    for (int column = colPercent; column <= colUser; ++column) {
        QAction* sort = sortMenu->addAction(Lista->Model()->HeaderText(column));
        sort->setObjectName(QStringLiteral("mnuSort%1").arg(column));
        sort->setEnabled(!FRefresh->Updating());
        connect(sort, &QAction::triggered, this, [this, column] { ListaHeaderClick(column); });
    }
    menu.exec(Lista->viewport()->mapToGlobal(position));
}

void TForm1::StartHistoryRetention() {
    if (FRetentionThread && !FRetentionThread->isFinished())
        return;
    delete FRetentionThread;
    FStopRetention = false;
    FRetentionThread = QThread::create([this] {
        THistoryStore store; // a connection of this thread's own
        // Stopped at the end of the program between two short writes; the next start goes on.
        store.ApplyRetention(QDateTime::currentMSecsSinceEpoch(), false, [this] { return !FStopRetention; });
    });
    FRetentionThread->start(QThread::LowPriority);
}

void TForm1::StopHistoryRetention() {
    if (!FRetentionThread)
        return;
    FStopRetention = true;
    FRetentionThread->wait();
    delete FRetentionThread;
    FRetentionThread = nullptr;
}
