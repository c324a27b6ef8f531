/*
 * Signs an IMAP connection in with OAuth2 instead of LOGIN. AuthenticateXOAuth2 first checks the
 * account: a refresh token, client credentials, and no grant noted as refused. It then gets a
 * fresh access token and hands it to SendXOAuth2Authenticate. That function sends AUTHENTICATE
 * XOAUTH2 with the initial response and reads until the tagged completion. On success the client
 * is marked Authenticated through its subclass hook, since this exchange bypasses
 * ImapClient::Login. Each failure puts a user-facing message in errorText and logs the cause.
 */
#include "imap/XOAuth2.h"

#include "imap/ImapParse.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2Grants.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"

void TIdIMAP4OAuth2::MarkAuthenticatedAfterOAuth2() {
    // State is set first. RefreshCapabilities then uses an untagged CAPABILITY from the last
    // answer, or asks the server.
    SetConnectionState(ImapConnectionState::Authenticated);
    RefreshCapabilities();
}

QString BuildXOAuth2String(const QString& user, const QString& accessToken) {
    // For user "u" and token "t" the raw string is "user=u", 0x01, "auth=Bearer t", 0x01, 0x01,
    // then base64 of its UTF-8.
    const QString raw = "user=" + user + QChar(1) + "auth=Bearer " + accessToken + QChar(1) + QChar(1);
    return QString::fromLatin1(raw.toUtf8().toBase64());
}

bool SendXOAuth2Authenticate(TIdIMAP4OAuth2& client, const QString& user, const QString& accessToken) {
    const QString initial = BuildXOAuth2String(user, accessToken);
    // The tag comes from the run-wide counter, not the client's own.
    const QString tag = NextIMAPTag();
    // The log line leaves the token out.
    LogMessage(">>> Sending XOAUTH2 AUTHENTICATE (tag=" + tag + ", user=" + user + ")");
    client.WriteLine(tag.toLatin1() + " AUTHENTICATE XOAUTH2 " + initial.toLatin1());

    const QByteArray tagged = tag.toLatin1() + ' ';
    QByteArray line;
    int count = 0;
    do {
        // A read that runs out of time counts as one empty line, not as a failure.
        if (!client.TryReadLine(&line))
            line.clear();
        // The loop reads at most 21 lines. It stops at a line starting with the tag and a space,
        // or when count passes 20; the 21st line counts as too many even if tagged.
        ++count;
        LogMessage(">>> XOAUTH2[" + QString::number(count) + "]: " + ServerText(line));
        if (line.startsWith('+')) // the error details of a rejected token; an empty answer ends the exchange
            client.WriteLine(QByteArray());
    } while (!line.startsWith(tagged) && count <= 20);

    if (count > 20) {
        LogMessage(QStringLiteral(">>> XOAUTH2: Too many response lines, aborting"), TLogLevel::Error);
        return false;
    }
    // Only the status word decides: a NO whose text says "OK" is still a refusal.
    const ImapResponseLine r = ParseImapResponseLine(line);
    // status is only set for a tagged line.
    if (r.status == "OK") {
        LogMessage(QStringLiteral(">>> XOAUTH2 authentication successful"));
        return true;
    }
    LogMessage(">>> XOAUTH2 authentication failed: " + ServerText(line), TLogLevel::Error);
    return false;
}

QString SignInAgainText(const TMailAccount& account) {
    // An empty reason means no refusal is noted for this refresh token.
    const QString reason = RefusedGrantReason(account.RefreshToken);
    if (reason.isEmpty())
        return QString();
    return "Sign in again: " + OAuth2ProviderName(account.OAuth2Provider) + " refused the stored sign-in (" +
           reason + ")";
}

bool AuthenticateXOAuth2(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText) {
    LogMessage("AuthenticateConnectedIMAP: using OAuth2 (" + OAuth2ProviderName(account.OAuth2Provider) +
               ")");
    if (account.RefreshToken.isEmpty()) {
        errorText = QStringLiteral("OAuth2 not authorized. Please authorize in account settings.");
        LogMessage(QStringLiteral("AuthenticateConnectedIMAP: missing refresh token"), TLogLevel::Error);
        return false;
    }
    QString clientId, clientSecret;
    if (!GetOAuth2ClientCredentials(account.OAuth2Provider, clientId, clientSecret)) {
        errorText = QStringLiteral("OAuth2 credentials not configured for this provider.");
        LogMessage(QStringLiteral("AuthenticateConnectedIMAP: missing client credentials"), TLogLevel::Error);
        return false;
    }
    // A grant refused before is not offered again: only a new sign-in helps.
    if (const QString signInAgain = SignInAgainText(account); !signInAgain.isEmpty()) {
        errorText = signInAgain;
        LogMessage(QStringLiteral("AuthenticateConnectedIMAP: the stored grant was refused before; it is not "
                                  "sent again until the account is signed in again"),
                   TLogLevel::Warn);
        return false;
    }
    // A fresh access token for every connection; a new refresh token in the answer replaces the stored one
    // (RefreshOAuth2AccessToken hands it on).
    TOAuth2Tokens tokens;
    // The outcome is reported only through tokens.
    RefreshOAuth2AccessToken(account.OAuth2Provider, clientId, clientSecret, account.RefreshToken, tokens);
    if (!tokens.Success) {
        LogMessage("AuthenticateConnectedIMAP: token refresh failed: " + tokens.Error, TLogLevel::Error);
        if (tokens.ErrorCode == QLatin1String("invalid_grant")) {
            // invalid_grant is noted against the refresh token. SignInAgainText then reads that
            // note back to build the message.
            NoteRefusedGrant(account.RefreshToken, tokens.Error);
            errorText = SignInAgainText(account);
        } else {
            errorText = "OAuth2 token refresh failed: " + tokens.Error;
        }
        return false;
    }
    // Only a successful exchange changes the client's state.
    if (SendXOAuth2Authenticate(client, account.User, tokens.AccessToken)) {
        client.MarkAuthenticatedAfterOAuth2();
        LogMessage(QStringLiteral(
            "AuthenticateConnectedIMAP: Indy connection state set to authenticated after XOAUTH2"));
        return true;
    }
    errorText = QStringLiteral("XOAUTH2 authentication failed. Please re-authorize.");
    LogMessage(QStringLiteral("AuthenticateConnectedIMAP: XOAUTH2 rejected by server"), TLogLevel::Error);
    return false;
}
