#pragma once

#include "imap/ImapClient.h"
#include "model/MailAccountClass.h"

#include <QString>

class TIdIMAP4OAuth2;

// How an account becomes an authenticated IMAP connection: the rules that the connection test and the
// quota check share.
bool UseOAuth2(const TMailAccount& account);
int ConnectionTimeoutMs(const TMailAccount& account);
ImapTlsMode TlsModeFor(const TMailAccount& account);
// The time a whole check may spend waiting for its server, in time-outs: room for the greeting, STARTTLS
// with its handshake, LOGIN and GETQUOTAROOT at a fair share of one time-out each, never for a server that
// makes every answer last just under it.
inline constexpr int kServerWaitBudgetTimeouts = 4;
// The connection settings of an account: its time-out for connecting and for each answer, the whole
// check's budget, and the global stop looked at while waiting.
ImapClientSettings ClientSettingsFor(const TMailAccount& account);

// Authenticates an already connected client: LOGIN, or XOAUTH2 for OAuth2 accounts; nothing after a PREAUTH
// greeting. A refusal with a text gives false and errorText; network failures and a rejected LOGIN throw
// ImapError.
bool AuthenticateConnectedIMAP(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText);
