#pragma once

#include "cli/CheckReport.h"
#include "model/MailAccountClass.h"

#include "history/HistoryStore.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <functional>

// Checks the accounts, up to jobs at a time. Accounts of one host are checked one after another (servers
// penalise bursts of logins from one address); otherwise the earliest account not yet checked goes next, so
// one job is a check of each account in turn. Results come in the order of the accounts.
//
// checked, when given, runs on the calling thread for each result as it comes in (index into accounts), while
// the other checks go on: the history is written during the checks, not after them. whileWaiting, when given,
// runs on the calling thread every 50 ms or so meanwhile (to save what the checks hand over, such as a
// replaced refresh token).
//
// A cancelled token (GlobalCancellationToken) ends the checks under way at their next step, and the others
// are not started (their results say so).
QList<TCheckResult> CheckAccounts(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes,
                                  int jobs, const std::function<void(qsizetype, TCheckResult&)>& checked = {},
                                  const std::function<void()>& whileWaiting = {});

// CheckAccounts for one run of a command: a first SIGINT or SIGTERM cancels, a second one ends the process at
// once.
QList<TCheckResult> RunChecks(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes, int jobs,
                              const std::function<void(qsizetype, TCheckResult&)>& checked = {},
                              const std::function<void()>& whileWaiting = {});

// Keeps a finished check as a reading (unless told not to write) and adds its forecast, the same the
// desktop program shows for these readings. A history that cannot be used costs a WARN line, never the
// check.
void KeepReading(THistoryStore& history, const TMailAccount& account, TCheckResult& result, bool write);

// check's history: each result's forecast the same KeepReading gives, while the readings are only written by
// Write(), once the report is out, so that the output and the exit status wait for no write.
class TReadingsAfterReport {
public:
    TReadingsAfterReport(THistoryStore& history, bool write);
    // For each result as it comes in (as CheckAccounts' checked).
    void Forecast(const TMailAccount& account, TCheckResult& result);
    // The readings, in the order they came in; they stay in the write-ahead log when the store closes.
    void Write();

private:
    THistoryStore& FHistory;
    const bool FWrite;
    const bool FFileExists;
    QList<QPair<THistoryIdentity, THistoryReading>> FReadings;
    // A mailbox listed more than once: the places of its readings so far in FReadings.
    QHash<QString, QList<qsizetype>> FOfMailbox;
};

// The thinning of old readings the desktop program does daily, so that a host running only qiv2-cli keeps
// a bounded history too; for about a second at most: what is left is done by the next runs.
void ThinHistory(THistoryStore& history);
