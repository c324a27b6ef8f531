#pragma once

#include "model/MailAccountClass.h"

#include <QList>

class TForm1;

// What one refresh checks: copies of the accounts, each with the grid row it had when the refresh began.
// Shared by the GUI thread and the worker; lives until both are done with it.
struct TRefreshSnapshot {
    QList<int> RowMap;
    TForm1* Self = nullptr;
    QList<TMailAccount> AccountsToProcess;
};

// The body of the refresh thread: checks the snapshot's accounts one after another and hands every
// result, the progress and the end of the run to the GUI thread, waiting each time until it has run.
void RefreshWorker(const TRefreshSnapshot& snapshot);
