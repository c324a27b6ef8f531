#pragma once

#include <QMutex>
#include <atomic>

// A thread-safe "stop" flag. Set by the GUI (stop, shutdown, suspend), read by the IMAP routines between
// the phases of a connection.
class TCancellationToken {
public:
    void Cancel();
    bool IsCancelled() const;
    void Reset();

private:
    mutable QMutex FLock;
    bool FCancelled = false;
};

// The one process-wide token; emptied at exit before it is freed. Read it through IsGloballyCancelled.
extern std::atomic<TCancellationToken*> GlobalCancellationToken;

// An empty global counts as not cancelled.
bool IsGloballyCancelled();
