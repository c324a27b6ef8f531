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

// "user=" + user + ^A + "auth=Bearer " + token + ^A^A, UTF-8, base64 on one line.
QString BuildXOAuth2String(const QString& user, const QString& accessToken);
// AUTHENTICATE XOAUTH2 with the initial response, written straight on the connection; true when accepted.
bool SendXOAuth2Authenticate(TIdIMAP4OAuth2& client, const QString& user, const QString& accessToken);
// "Sign in again: ..." for an account whose refresh token its provider refused (invalid_grant) in this
// process; empty otherwise. Such a grant is not sent again: the check fails at once with this text.
QString SignInAgainText(const TMailAccount& account);
// The OAuth2 branch of AuthenticateConnectedIMAP: a fresh access token for the stored refresh token, then
// the exchange. A refusal gives false and errorText.
bool AuthenticateXOAuth2(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText);
