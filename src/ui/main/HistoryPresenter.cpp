#include "ui/main/HistoryPresenter.h"

#include "history/Forecast.h"
#include "history/HistoryStore.h"
#include "imap/XOAuth2.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2Helper.h"
#include "ui/history/HistoryWindow.h"

#include <QDateTime>
#include <QThread>

THistoryPresenter::THistoryPresenter(QWidget& window) : QObject(&window), FWindow(window) {}

THistoryPresenter::~THistoryPresenter() = default;

THistoryStore& THistoryPresenter::Store() {
    if (!FHistory)
        FHistory = std::make_unique<THistoryStore>();
    return *FHistory;
}

QStringList THistoryPresenter::RowToolTip(int row) {
    if (row < 0 || row >= MailAccounts.Count())
        return {};
    const TMailAccount account = MailAccounts.Get(row);
    QStringList lines = HistoryToolTipLines(account, Store(), QDateTime::currentMSecsSinceEpoch());
    // A refused grant is not tried again: the row says what ends that.
    if (!SignInAgainText(account).isEmpty())
        lines << "Sign in again: Edit the account and press " + OAuth2ProviderName(account.OAuth2Provider) +
                     " (its sign-in was refused)";
    return lines;
}

void THistoryPresenter::ShowHistoryWindow(int row) {
    if (row < 0 || row >= MailAccounts.Count())
        return;
    // One history window at a time, of the account asked for last.
    delete FHistoryWindow;
    FHistoryWindow = new THistoryWindow(MailAccounts.Get(row), 90, &FWindow);
    FHistoryWindow->show();
    FHistoryWindow->activateWindow();
}

void THistoryPresenter::StartHistoryRetention() {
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

void THistoryPresenter::StopHistoryRetention() {
    if (!FRetentionThread)
        return;
    FStopRetention = true;
    FRetentionThread->wait();
    delete FRetentionThread;
    FRetentionThread = nullptr;
}

void THistoryPresenter::Close() {
    StopHistoryRetention();
    delete FHistoryWindow;
}
