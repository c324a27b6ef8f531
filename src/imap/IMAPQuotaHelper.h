#pragma once

#include "imap/ImapClient.h"
#include "model/MailAccountClass.h"

#include <QString>

// The program's IMAP client: the line client plus the switch to the authenticated state after an
// XOAUTH2 exchange that was spoken on the raw connection.
class TIdIMAP4OAuth2 : public ImapClient {
public:
    using ImapClient::ImapClient;
    void MarkAuthenticatedAfterOAuth2();
};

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

bool UseOAuth2(const TMailAccount& account);
int ConnectionTimeoutMs(const TMailAccount& account);
// "C1", "C2" ... over the whole run, across all connections and threads.
QString NextIMAPTag();
ImapTlsMode TlsModeFor(const TMailAccount& account);

// "user=" + user + ^A + "auth=Bearer " + token + ^A^A, UTF-8, base64 on one line.
QString BuildXOAuth2String(const QString& user, const QString& accessToken);
// AUTHENTICATE XOAUTH2 with the initial response, written straight on the connection; true when accepted.
bool SendXOAuth2Authenticate(TIdIMAP4OAuth2& client, const QString& user, const QString& accessToken);

// Authenticates an already connected client: LOGIN, or XOAUTH2 for OAuth2 accounts. A refusal with a
// text gives false and errorText; network failures and a rejected LOGIN throw ImapError.
bool AuthenticateConnectedIMAP(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText);
// The connection test: connect, authenticate, disconnect. Never throws.
bool IMAPLogin(const TMailAccount& account);
// One whole quota check; failures end up in quota.EndWithError and quota.Error.
void ConnectAndGetQuota(const TMailAccount& account, TQuota& quota);
void ParseQuotaResponse(const QString& line, TQuota& quota);
