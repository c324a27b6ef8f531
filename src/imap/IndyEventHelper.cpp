/*
 * Closes the watched connection from inside its own status and progress hooks once the global
 * cancellation token is set, so a blocking IMAP call ends early.
 */
#include "imap/IndyEventHelper.h"

#include "imap/CancellationToken.h"
#include "log/LogHelper.h"

bool TIndyEventHelper::ShouldDisconnect() const {
    // A null connection, or one already closed, is left alone.
    return IsGloballyCancelled() && FConnection && FConnection->Connected();
}

void TIndyEventHelper::OnWorkHandler(qint64) {
    if (!ShouldDisconnect())
        return;
    // No LOGOUT, so no further wait for the server.
    FConnection->Disconnect(false);
}

void TIndyEventHelper::OnStatusHandler(ImapStatus) {
    if (!ShouldDisconnect())
        return;
    LogMessage(QStringLiteral("Cancellation detected in OnStatus, disconnecting..."), TLogLevel::Warn);
    FConnection->Disconnect(false);
}
