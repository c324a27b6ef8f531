#pragma once

#include "cli/CheckReport.h"
#include "model/MailAccountClass.h"

#include <QList>
#include <functional>

// Checks the accounts, up to jobs at a time. Accounts of one host are checked one after another (servers
// penalise bursts of logins from one address); otherwise the earliest account not yet checked goes next, so
// one job is a check of each account in turn. Results come in the order of the accounts.
//
// A first SIGINT or SIGTERM cancels: checks under way end at their next step, the others are not started
// (their results say so). A second one ends the process at once.
//
// whileWaiting runs on the calling thread every 50 ms or so while the checks run (to save what they hand
// over, such as a replaced refresh token).
QList<TCheckResult> RunChecks(const QList<TMailAccount>& accounts, const QList<qsizetype>& indexes, int jobs,
                              const std::function<void()>& whileWaiting = {});
