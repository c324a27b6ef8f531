/*
 * Ties a terminal sign-in to the stop signals. The handler sets a flag under the lock and wakes
 * every waiter, and Wait returns early once the flag is set.
 */
#include "cli/TerminalSignIn.h"

#include "log/LogHelper.h"
#include "platform/StopSignals.h"

#include <chrono>

TSignInStop::TSignInStop() {
    SetStopHandler([this](int sig) {
        LogMessage(QStringLiteral("Sign-in stopped by signal %1").arg(sig), TLogLevel::Warn);
        {
            std::lock_guard lock(FLock);
            FStopped = true;
        }
        FChanged.notify_all();
    });
}

TSignInStop::~TSignInStop() {
    SetStopHandler({});
}

bool TSignInStop::Stopped() {
    std::lock_guard lock(FLock);
    return FStopped;
}

bool TSignInStop::Wait(int ms) {
    std::unique_lock lock(FLock);
    // The predicate catches a stop that came before the wait began, and it ignores spurious
    // wakeups.
    FChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopped; });
    return !FStopped;
}

void TTerminalDeviceSignIn::ShowUserCode(const QString& verificationUri, const QString& userCode) {
    FErr << "To sign in, open " << verificationUri << " and enter the code " << userCode << Qt::endl;
    LogMessage(QStringLiteral("Device authorization: waiting for the user to enter the code"));
}
