#pragma once

#include "imap/ImapClient.h"

// Cancellation hooks of the connection test: when the global token is cancelled, the next status change
// or transfer progress closes the watched connection.
class TIndyEventHelper {
public:
    explicit TIndyEventHelper(ImapClient* connection) : FConnection(connection) {}
    void OnWorkHandler(qint64 workCount);
    void OnStatusHandler(ImapStatus status);

private:
    bool ShouldDisconnect() const;
    ImapClient* FConnection;
};
