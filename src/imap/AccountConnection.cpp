/*
 * Turns a stored mail account into the settings of an IMAP connection and authenticates that
 * connection once it is up. ClientSettingsFor is used before Connect to build the client.
 * AuthenticateConnectedIMAP runs after Connect and picks XOAUTH2 or LOGIN through UseOAuth2.
 */
#include "imap/AccountConnection.h"

#include "imap/CancellationToken.h"
#include "imap/XOAuth2.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"

#include <limits>

// OAuth2 is used when the method says so, or when a refresh token and a provider are both set,
// whatever the method is.
bool UseOAuth2(const TMailAccount& account) {
    return account.AuthMethod == amOAuth2 ||
           (!account.RefreshToken.isEmpty() && account.OAuth2Provider != opNone);
}

int ConnectionTimeoutMs(const TMailAccount& account) {
    // The product is 64-bit, so a large seconds count cannot overflow int: 0 or a negative count
    // gives 1000, and 5 gives 5000.
    const qint64 ms = qint64(account.Timeout_Seconds) * 1000;
    if (ms < 1000)
        return 1000;
    return int(std::min<qint64>(ms, std::numeric_limits<int>::max()));
}

ImapTlsMode TlsModeFor(const TMailAccount& account) {
    if (!account.SSL_Required)
        return ImapTlsMode::None;
    // Port 993 means TLS from the first byte; any other port with SSL required uses STARTTLS.
    return account.Port == 993 ? ImapTlsMode::Implicit : ImapTlsMode::Explicit;
}

ImapClientSettings ClientSettingsFor(const TMailAccount& account) {
    ImapClientSettings s;
    s.Host = account.Host;
    s.Port = account.Port;
    s.User = account.User;
    s.Password = account.Password;
    s.ConnectTimeoutMs = s.ReadTimeoutMs = ConnectionTimeoutMs(account);
    // A 30-second time-out, for example, gives a budget of 4 × 30000 = 120000 ms for the whole
    // check.
    s.ServerWaitBudgetMs = kServerWaitBudgetTimeouts * qint64(s.ReadTimeoutMs);
    s.TlsMode = TlsModeFor(account);
    s.IsCancelled = IsGloballyCancelled;
    return s;
}

bool AuthenticateConnectedIMAP(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText) {
    errorText.clear();
    const bool oauth = UseOAuth2(account);
    LogMessage("AuthenticateConnectedIMAP: UseOAuth2=" + BoolText(oauth) + " AuthMethod=" +
               QString::number(account.AuthMethod) + " Provider=" + QString::number(account.OAuth2Provider));
    // A PREAUTH greeting: the server has logged us in already (it knows the client by other means).
    if (client.ConnectionState() == ImapConnectionState::Authenticated) {
        LogMessage(
            QStringLiteral("AuthenticateConnectedIMAP: already authenticated by the server's greeting"));
        return true;
    }
    if (oauth)
        return AuthenticateXOAuth2(client, account, errorText);
    client.Login();
    // A Login that returns without leaving the connection Authenticated gives false with a generic
    // text instead of an exception.
    if (client.ConnectionState() != ImapConnectionState::Authenticated) {
        errorText = QStringLiteral("Authentication failed");
        return false;
    }
    return true;
}
