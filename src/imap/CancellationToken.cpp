/*
 * A mutex-guarded stop flag, with one process-wide instance reached through an atomic pointer.
 * IsGloballyCancelled reads through that pointer, which is set to null at exit, so a late reader
 * sees "not cancelled".
 */
#include "imap/CancellationToken.h"

void TCancellationToken::Cancel() {
    QMutexLocker lock(&FLock);
    FCancelled = true;
}

bool TCancellationToken::IsCancelled() const {
    QMutexLocker lock(&FLock);
    return FCancelled;
}

void TCancellationToken::Reset() {
    QMutexLocker lock(&FLock);
    FCancelled = false;
}

namespace {

TCancellationToken gToken;

// Destroyed before gToken (reverse order of definition): the global is emptied first.
struct EmptyGlobalAtExit {
    ~EmptyGlobalAtExit() { GlobalCancellationToken.store(nullptr); }
};

} // namespace

std::atomic<TCancellationToken*> GlobalCancellationToken{&gToken};

namespace {
EmptyGlobalAtExit gEmptyAtExit;
}

bool IsGloballyCancelled() {
    const TCancellationToken* token = GlobalCancellationToken.load();
    return token && token->IsCancelled();
}
