#include "imap/IMAPQuotaHelper.h"

#include "imap/CancellationToken.h"
#include "imap/ImapParse.h"
#include "log/LogHelper.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"

#include <atomic>
#include <limits>

namespace {

std::atomic<qint64> IMAPTagCounter{1};

const QString kSeparator(40, QLatin1Char('='));

QString boolText(bool b) {
    return b ? QStringLiteral("True") : QStringLiteral("False");
}

ImapClientSettings clientSettings(const TMailAccount& account) {
    ImapClientSettings s;
    s.Host = account.Host;
    s.Port = account.Port;
    s.User = account.User;
    s.Password = account.Password;
    s.ConnectTimeoutMs = s.ReadTimeoutMs = ConnectionTimeoutMs(account);
    s.TlsMode = TlsModeFor(account);
    return s;
}

// Strict decimal, 32-bit; anything else is 0.
qint32 toInt32OrZero(const QString& text) {
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    return ok && !text.isEmpty() && !text.front().isSpace() && !text.back().isSpace() ? v : 0;
}

// The OAuth2 branch of AuthenticateConnectedIMAP.
bool authenticateXOAuth2(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText) {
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
    // A fresh access token for every connection; a new refresh token in the answer is not kept.
    TOAuth2Tokens tokens;
    RefreshOAuth2AccessToken(account.OAuth2Provider, clientId, clientSecret, account.RefreshToken, tokens);
    if (!tokens.Success) {
        errorText = "OAuth2 token refresh failed: " + tokens.Error;
        LogMessage("AuthenticateConnectedIMAP: token refresh failed: " + tokens.Error, TLogLevel::Error);
        return false;
    }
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

} // namespace

QString BuildXOAuth2String(const QString& user, const QString& accessToken) {
    const QString raw = "user=" + user + QChar(1) + "auth=Bearer " + accessToken + QChar(1) + QChar(1);
    return QString::fromLatin1(raw.toUtf8().toBase64());
}

bool SendXOAuth2Authenticate(TIdIMAP4OAuth2& client, const QString& user, const QString& accessToken) {
    const QString initial = BuildXOAuth2String(user, accessToken);
    const QString tag = NextIMAPTag();
    LogMessage(">>> Sending XOAUTH2 AUTHENTICATE (tag=" + tag + ", user=" + user + ")");
    client.WriteLine(tag.toLatin1() + " AUTHENTICATE XOAUTH2 " + initial.toLatin1());

    const QByteArray tagged = tag.toLatin1() + ' ';
    QByteArray line;
    int count = 0;
    do {
        // A read that runs out of time counts as one empty line, not as a failure.
        if (!client.TryReadLine(&line))
            line.clear();
        ++count;
        LogMessage(">>> XOAUTH2[" + QString::number(count) + "]: " + QString::fromUtf8(line));
        if (line.startsWith('+')) // the error details of a rejected token; an empty answer ends the exchange
            client.WriteLine(QByteArray());
    } while (!line.startsWith(tagged) && count <= 20);

    if (count > 20) {
        LogMessage(QStringLiteral(">>> XOAUTH2: Too many response lines, aborting"), TLogLevel::Error);
        return false;
    }
    // Only the status word decides: a NO whose text says "OK" is still a refusal.
    const ImapResponseLine r = ParseImapResponseLine(line);
    if (r.status == "OK") {
        LogMessage(QStringLiteral(">>> XOAUTH2 authentication successful"));
        return true;
    }
    LogMessage(">>> XOAUTH2 authentication failed: " + QString::fromUtf8(line), TLogLevel::Error);
    return false;
}

void TIdIMAP4OAuth2::MarkAuthenticatedAfterOAuth2() {
    SetConnectionState(ImapConnectionState::Authenticated);
    RefreshCapabilities();
}

bool TIndyEventHelper::ShouldDisconnect() const {
    return IsGloballyCancelled() && FConnection && FConnection->Connected();
}

void TIndyEventHelper::OnWorkHandler(qint64) {
    if (!ShouldDisconnect())
        return;
    FConnection->Disconnect(false);
}

void TIndyEventHelper::OnStatusHandler(ImapStatus) {
    if (!ShouldDisconnect())
        return;
    LogMessage(QStringLiteral("Cancellation detected in OnStatus, disconnecting..."), TLogLevel::Warn);
    FConnection->Disconnect(false);
}

bool UseOAuth2(const TMailAccount& account) {
    return account.AuthMethod == amOAuth2 ||
           (!account.RefreshToken.isEmpty() && account.OAuth2Provider != opNone);
}

int ConnectionTimeoutMs(const TMailAccount& account) {
    const qint64 ms = qint64(account.Timeout_Seconds) * 1000;
    if (ms < 1000)
        return 1000;
    return int(std::min<qint64>(ms, std::numeric_limits<int>::max()));
}

QString NextIMAPTag() {
    return QStringLiteral("C") + QString::number(IMAPTagCounter.fetch_add(1));
}

ImapTlsMode TlsModeFor(const TMailAccount& account) {
    if (!account.SSL_Required)
        return ImapTlsMode::None;
    return account.Port == 993 ? ImapTlsMode::Implicit : ImapTlsMode::Explicit;
}

bool AuthenticateConnectedIMAP(TIdIMAP4OAuth2& client, const TMailAccount& account, QString& errorText) {
    errorText.clear();
    const bool oauth = UseOAuth2(account);
    LogMessage("AuthenticateConnectedIMAP: UseOAuth2=" + boolText(oauth) + " AuthMethod=" +
               QString::number(account.AuthMethod) + " Provider=" + QString::number(account.OAuth2Provider));
    if (oauth)
        return authenticateXOAuth2(client, account, errorText);
    client.Login();
    if (client.ConnectionState() != ImapConnectionState::Authenticated) {
        errorText = QStringLiteral("Authentication failed");
        return false;
    }
    return true;
}

bool IMAPLogin(const TMailAccount& original) {
    const TMailAccount account = original;
    LogMessage("IMAPLogin: UseOAuth2=" + boolText(UseOAuth2(account)) + " AuthMethod=" +
               QString::number(account.AuthMethod) + " Provider=" + QString::number(account.OAuth2Provider));
    bool result = false;
    try {
        TIdIMAP4OAuth2 client(clientSettings(account));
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
        client.Disconnect(true);
    } catch (const std::exception& e) {
        LogMessage("IMAPLogin: fatal error on " + account.Host + "\r\n" + ExceptionMessage(e),
                   TLogLevel::Error);
        result = false;
    }
    return result;
}

void ParseQuotaResponse(const QString& line, TQuota& quota) {
    quota = TQuota();
    if (line.isEmpty()) {
        LogMessage(QStringLiteral("ERRORE no IMAP response"), TLogLevel::Critical);
        quota.EndWithError = true;
        quota.Error = QStringLiteral("Empty IMAP response");
        return;
    }
    const qsizetype at = line.indexOf(QLatin1String("STORAGE "), 0, Qt::CaseSensitive);
    if (at < 0) {
        LogMessage("ERRORE: STORAGE not found in response: " + line, TLogLevel::Error);
        quota.EndWithError = true;
        quota.Error = QStringLiteral("STORAGE not found in response");
        return;
    }
    QString rest = line.mid(at + 8);
    while (!rest.isEmpty() &&
           (rest.back() == ' ' || rest.back() == ')' || rest.back() == '\r' || rest.back() == '\n'))
        rest.chop(1);
    const QStringList items = rest.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (items.size() < 2) {
        LogMessage("ERROR: expected 2 values in quota response, got " + QString::number(items.size()),
                   TLogLevel::Error);
        quota.EndWithError = true;
        quota.Error = QStringLiteral("Invalid quota response format");
        return;
    }
    const QString usedText = items.at(0).isEmpty() ? QStringLiteral("0") : items.at(0);
    LogMessage("GOT IMAP quota parse (step 1) " + usedText);
    const QString maxText = items.at(1).isEmpty() ? QStringLiteral("0") : items.at(1);
    LogMessage("GOT IMAP quota parse (step 2) " + maxText);
    quota.Used = toInt32OrZero(usedText);
    quota.Max = toInt32OrZero(maxText);
    if (quota.Max > 0) {
        const qint64 percent = qint64(quota.Used) * 100 / quota.Max;
        quota.Percent = int(std::clamp<qint64>(percent, 0, 100));
    }
}

namespace {

void failQuota(TQuota& quota, const QString& error) {
    quota.Used = quota.Max = quota.Percent = 0;
    quota.EndWithError = true;
    quota.Error = error;
}

// GETQUOTAROOT INBOX, read up to the first QUOTA line or the tagged answer, and what it says. Network
// failures and a BYE throw.
void requestQuota(TIdIMAP4OAuth2& client, TQuota& quota) {
    LogMessage(QStringLiteral(">>> Requesting quota information..."));
    const QString tag = NextIMAPTag();
    LogMessage(">>> Sending command: " + tag + " GETQUOTAROOT INBOX");
    client.WriteLine(tag.toLatin1() + " GETQUOTAROOT INBOX");

    QString code;
    QStringList lines;
    for (;;) {
        const QuotaReadStep step = QuotaRootReadStep(client.ReadLine(), tag.toLatin1());
        if (step.action == QuotaReadStep::Bye) {
            client.Disconnect(false);
            throw ImapError("ImapConnectionClosedError",
                            QStringLiteral("Connection closed by the server (BYE)"));
        }
        if (step.action == QuotaReadStep::QuotaLine)
            lines = {step.line};
        if (step.action != QuotaReadStep::Continue) {
            code = step.code;
            break;
        }
    }

    LogMessage(">>> Response Code: " + code);
    LogMessage(">>> Response Text line count: " + QString::number(lines.size()));
    QString quotaLine;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        LogMessage(">>> Response[" + QString::number(i) + "]: " + lines.at(i));
        if (lines.at(i).toUpper().contains(QLatin1String("STORAGE"))) {
            quotaLine = lines.at(i);
            LogMessage(">>> Found QUOTA line at index " + QString::number(i));
        }
    }
    if (quotaLine.isEmpty()) {
        const QString delimited = DelimitedText(lines);
        LogMessage(">>> Checking DelimitedText: " + delimited);
        if (delimited.toUpper().contains(QLatin1String("STORAGE"))) {
            quotaLine = delimited;
            LogMessage(QStringLiteral(">>> Found QUOTA in DelimitedText"));
        }
    }

    if (code != QLatin1String("OK")) {
        LogMessage(">>> Server error response: " + code, TLogLevel::Error);
        failQuota(quota, "Server error: " + code);
    } else if (quotaLine.isEmpty()) {
        LogMessage(QStringLiteral(">>> Server responded OK but no QUOTA/STORAGE found"), TLogLevel::Warn);
        LogMessage(QStringLiteral(">>> This server may not support QUOTA extension"));
        quota.Used = quota.Max = quota.Percent = 0;
    } else {
        LogMessage(">>> Parsing quota from: " + quotaLine);
        ParseQuotaResponse(quotaLine, quota);
        LogMessage(QStringLiteral(">>> SUCCESS: Quota parsed"));
        LogMessage(">>> Used: " + QString::number(quota.Used) + " KB");
        LogMessage(">>> Max: " + QString::number(quota.Max) + " KB");
        LogMessage(">>> Percent: " + QString::number(quota.Percent) + "%");
    }
}

// Connect, authenticate and ask: each failure sets the quota's error and ends here; the caller closes.
void connectAndRequestQuota(const TMailAccount& account, bool oauth, std::unique_ptr<TIdIMAP4OAuth2>& client,
                            TQuota& quota) {
    const QString& host = account.Host;
    if (IsGloballyCancelled()) {
        LogMessage("Operation cancelled before starting for " + host, TLogLevel::Warn);
        failQuota(quota, QStringLiteral("Operation cancelled by user"));
        return;
    }
    const int timeoutMs = ConnectionTimeoutMs(account);
    LogMessage(">>> Creating IMAP4 component with timeout: " + QString::number(timeoutMs) + "ms");
    const ImapClientSettings settings = clientSettings(account);
    if (account.SSL_Required) {
        LogMessage(QStringLiteral(">>> Setting up SSL/TLS connection..."));
        LogMessage(settings.TlsMode == ImapTlsMode::Implicit
                       ? QStringLiteral(">>> Using Implicit TLS (port 993)")
                       : QStringLiteral(">>> Using Explicit TLS (STARTTLS)"));
    } else {
        LogMessage(QStringLiteral(">>> Using plain connection (no TLS)"));
    }
    client = std::make_unique<TIdIMAP4OAuth2>(settings);

    LogMessage(QStringLiteral(">>> Attempting to connect..."));
    try {
        client->Connect();
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        failQuota(quota, "ERROR connecting to " + host + ": " + message);
        LogMessage(">>> EXCEPTION during connect phase: " + message, TLogLevel::Error);
        LogMessage(">>> " + quota.Error, TLogLevel::Error);
        return;
    }
    if (IsGloballyCancelled()) {
        LogMessage(QStringLiteral("Operation cancelled after connect"), TLogLevel::Warn);
        failQuota(quota, QStringLiteral("Cancelled by user"));
        return;
    }
    if (!client->Connected()) {
        LogMessage(QStringLiteral(">>> FAILED: Connection not established"), TLogLevel::Error);
        failQuota(quota, QStringLiteral("Connection failed"));
        return;
    }

    LogMessage(">>> SUCCESS: Connected to " + host);
    if (oauth)
        LogMessage(">>> Using OAuth2 authentication (" + OAuth2ProviderName(account.OAuth2Provider) + ")");
    else
        LogMessage(QStringLiteral(">>> Attempting password login..."));
    try {
        QString errorText;
        if (!AuthenticateConnectedIMAP(*client, account, errorText)) {
            LogMessage(">>> FAILED: " + errorText, TLogLevel::Error);
            failQuota(quota, errorText);
            return;
        }
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        failQuota(quota, "ERROR during IMAP login on " + host + ": " + message);
        LogMessage(">>> EXCEPTION during login phase: " + message, TLogLevel::Error);
        LogMessage(">>> " + quota.Error, TLogLevel::Error);
        return;
    }

    LogMessage(">>> SUCCESS: Authenticated to " + host +
               " (state=" + QString::number(int(client->ConnectionState())) + ")");
    if (IsGloballyCancelled()) {
        LogMessage(QStringLiteral("Operation cancelled after login"), TLogLevel::Warn);
        failQuota(quota, QStringLiteral("Cancelled by user"));
        return;
    }
    try {
        requestQuota(*client, quota);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        const auto* imapError = dynamic_cast<const ImapError*>(&e);
        failQuota(quota, "ERROR getting quota: " + message);
        LogMessage(">>> EXCEPTION during QUOTA request: " + message, TLogLevel::Error);
        LogMessage(">>> Exception class: " +
                   (imapError ? imapError->className() : QStringLiteral("std::exception")));
        LogMessage(">>> " + quota.Error, TLogLevel::Error);
    }
}

} // namespace

void ConnectAndGetQuota(const TMailAccount& account, TQuota& quota) {
    const QString& host = account.Host;
    LogMessage(kSeparator);
    LogMessage("STARTING IMAP connection for " + host);
    LogMessage("User: " + account.User);
    LogMessage("Port: " + QString::number(account.Port));
    LogMessage("SSL: " + boolText(account.SSL_Required));
    LogMessage("AuthMethod: " + QString::number(account.AuthMethod) +
               " OAuth2Provider: " + QString::number(account.OAuth2Provider) + " RefreshToken: " +
               (account.RefreshToken.isEmpty()
                    ? QStringLiteral("EMPTY")
                    : "present(" + QString::number(account.RefreshToken.size()) + ")"));
    const bool oauth = UseOAuth2(account);
    if (oauth && account.AuthMethod != amOAuth2)
        LogMessage(">>> WARNING: AuthMethod=" + QString::number(account.AuthMethod) +
                       " but RefreshToken is present - using OAuth2 anyway",
                   TLogLevel::Warn);
    LogMessage(QStringLiteral(">>> Will use: ") + (oauth ? "OAUTH2" : "PASSWORD"));
    LogMessage(kSeparator);

    quota = TQuota();
    std::unique_ptr<TIdIMAP4OAuth2> client;
    connectAndRequestQuota(account, oauth, client, quota);

    if (client && client->Connected()) {
        LogMessage(">>> Disconnecting from " + host);
        client->Disconnect(false);
        LogMessage(QStringLiteral(">>> Disconnected successfully"));
    }
    client.reset();
    LogMessage(kSeparator);
    LogMessage("IMAP session completed for " + host);
    LogMessage(kSeparator);
}
