/*
 * Runs the connection test for one account. It builds a client from the account, hooks status and
 * progress to TIndyEventHelper, then connects and authenticates. Afterwards it detaches the hooks
 * and disconnects with LOGOUT. The global stop is checked before connect, after connect and in
 * each handler, so a cancel is logged as a warning rather than an error. Every exception is caught
 * and logged, and the result is true only after authentication succeeded.
 */
#include "imap/IMAPLogin.h"

#include "imap/AccountConnection.h"
#include "imap/CancellationToken.h"
#include "imap/IndyEventHelper.h"
#include "imap/XOAuth2.h"
#include "log/LogHelper.h"

bool IMAPLogin(const TMailAccount& original) {
    // The test runs on its own copy of the account.
    const TMailAccount account = original;
    LogMessage("IMAPLogin: UseOAuth2=" + BoolText(UseOAuth2(account)) + " AuthMethod=" +
               QString::number(account.AuthMethod) + " Provider=" + QString::number(account.OAuth2Provider));
    bool result = false;
    try {
        TIdIMAP4OAuth2 client(ClientSettingsFor(account));
        // Both handlers capture hooks by reference, so they are cleared before the disconnect and
        // before hooks leaves this block.
        TIndyEventHelper hooks(&client);
        client.SetStatusHandler([&hooks](ImapStatus s) { hooks.OnStatusHandler(s); });
        client.SetWorkHandler([&hooks](qint64 n) { hooks.OnWorkHandler(n); });

        if (IsGloballyCancelled()) {
            LogMessage(QStringLiteral("Operation cancelled before connect"), TLogLevel::Warn);
        } else {
            bool connected = false;
            try {
                client.Connect();
                connected = true;
            } catch (const std::exception& e) {
                if (IsGloballyCancelled())
                    LogMessage("IMAPLogin cancelled: " + ExceptionMessage(e), TLogLevel::Warn);
                else
                    LogMessage("IMAPLogin: fatal error on " + account.Host + "\r\n" + ExceptionMessage(e),
                               TLogLevel::Error);
            }
            // A stop that came while Connect was running, but let it finish, still skips
            // authentication.
            if (connected && IsGloballyCancelled()) {
                LogMessage(QStringLiteral("Operation cancelled after connect"), TLogLevel::Warn);
            } else if (connected && !client.Connected()) {
                LogMessage(QStringLiteral("Connection lost after Connect"), TLogLevel::Warn);
            } else if (connected) {
                try {
                    QString errorText;
                    result = AuthenticateConnectedIMAP(client, account, errorText);
                    if (!result && !errorText.isEmpty())
                        LogMessage("IMAPLogin: " + errorText, TLogLevel::Error);
                } catch (const std::exception& e) {
                    result = false;
                    if (IsGloballyCancelled())
                        LogMessage(QStringLiteral("Login cancelled by user"), TLogLevel::Warn);
                    else
                        LogMessage("IMAPLogin: Login error on " + account.Host + " -> " + ExceptionMessage(e),
                                   TLogLevel::Error);
                }
            }
        }
        client.SetStatusHandler(nullptr);
        client.SetWorkHandler(nullptr);
        // Reached on every path inside the try, whether cancelled, failed or successful; true
        // sends LOGOUT if the connection is still up.
        client.Disconnect(true);
    } catch (const std::exception& e) {
        LogMessage("IMAPLogin: fatal error on " + account.Host + "\r\n" + ExceptionMessage(e),
                   TLogLevel::Error);
        result = false;
    }
    return result;
}
