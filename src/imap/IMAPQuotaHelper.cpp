/*
 * Runs a quota check for one account. It checks the stored secret, connects, authenticates, sends
 * GETQUOTAROOT INBOX and turns the QUOTA lines of the answer into the resources of a TQuota.
 * ConnectAndGetQuota owns the client pointer. connectAndRequestQuota creates the client and goes
 * phase by phase, returning at the first failure with the error set through failQuota.
 * requestQuota reads the answer, whose lines ParseQuotaResponse parses. The global stop is checked
 * between phases, and a stop that ends a wait is reported as a cancellation rather than a failure.
 */
#include "imap/IMAPQuotaHelper.h"

#include "imap/AccountConnection.h"
#include "imap/CancellationToken.h"
#include "imap/ImapParse.h"
#include "imap/XOAuth2.h"
#include "log/LogHelper.h"
#include "model/QuotaResources.h"
#include "oauth2/OAuth2Helper.h"
#include "storage/Secrets.h"

#include <memory>

namespace {

const QString kSeparator(40, QLatin1Char('='));

// Replaces the whole quota with an empty one that carries only the error and the earlier alert, so
// no usage from a partial answer survives a failure.
void failQuota(TQuota& quota, const QString& error) {
    TQuota failed;
    failed.EndWithError = true;
    failed.Error = error;
    failed.Alert = quota.Alert;
    quota = failed;
}

} // namespace

void ParseQuotaResponse(const QList<QByteArray>& lines, TQuota& quota) {
    // Reset first, so a previous result never mixes with this one.
    quota = TQuota();
    // A list holding a single empty line counts as no answer as well.
    if (lines.isEmpty() || (lines.size() == 1 && lines.front().isEmpty())) {
        LogMessage(QStringLiteral("ERRORE no IMAP response"), TLogLevel::Critical);
        failQuota(quota, QStringLiteral("Empty IMAP response"));
        return;
    }
    QList<TQuotaResource> resources;
    for (const QByteArray& line : lines) {
        // ParseQuotaLine appends to resources; one false return fails the whole answer.
        if (!ParseQuotaLine(line, &resources)) {
            LogMessage("ERROR: not a quota response: " + ServerText(line), TLogLevel::Error);
            failQuota(quota, QStringLiteral("Invalid quota response format"));
            return;
        }
        // Both counts are checked after each line against kMaxQuotaResources (100). An answer of
        // 101 lines fails right after its first line parses, and a line that takes the resources
        // past 100 fails on that line.
        if (resources.size() > kMaxQuotaResources || lines.size() > kMaxQuotaResources) {
            LogMessage(
                QStringLiteral("ERROR: more than %1 quota resources in one answer").arg(kMaxQuotaResources),
                TLogLevel::Error);
            failQuota(quota, QStringLiteral("Too many quota resources in the answer"));
            return;
        }
    }
    for (const TQuotaResource& r : std::as_const(resources))
        LogMessage(QStringLiteral("GOT IMAP quota resource %1 of root \"%2\": %3 of %4")
                       .arg(r.Name, r.Root)
                       .arg(r.Usage)
                       .arg(r.Limit));
    // Only a fully parsed answer within the limits reaches here, and all its resources are handed
    // over at once.
    SetQuotaResources(quota, resources);
}

namespace {

// A stop that ended a wait for the server: the check ends as cancelled, as at the checks between phases.
bool endedByStop(const std::exception& e, TQuota& quota, const QString& during) {
    // Only an ImapError that reports a cancellation counts; any other exception gives false, and
    // the caller records it as a failure.
    const auto* imapError = dynamic_cast<const ImapError*>(&e);
    if (!imapError || !imapError->IsCancellation())
        return false;
    LogMessage("Operation cancelled " + during, TLogLevel::Warn);
    failQuota(quota, QStringLiteral("Cancelled by user"));
    return true;
}

// GETQUOTAROOT INBOX, read to its tagged completion (the client bounds its lines and time), and what it
// says: every root a server names may be the full one. Network failures and a BYE throw.
void requestQuota(TIdIMAP4OAuth2& client, TQuota& quota) {
    LogMessage(QStringLiteral(">>> Requesting quota information..."));
    // The tag comes from a process-wide atomic counter, so each call gets a new number.
    const QString tag = NextIMAPTag();
    LogMessage(">>> Sending command: " + tag + " GETQUOTAROOT INBOX");
    // WriteLine first reports progress to the work hook; if that hook closed the connection, it
    // throws and nothing is sent.
    client.WriteLine(tag.toLatin1() + " GETQUOTAROOT INBOX");

    QString code;
    QList<QByteArray> lines;
    QStringList roots;
    // The loop ends only at the tagged completion or a throw. ReadLine throws on a time-out, a
    // closed connection, an over-long line or too many lines in one answer, so a silent or chatty
    // server cannot hold it.
    for (;;) {
        const QuotaReadStep step = QuotaRootReadStep(client.ReadLine(), tag.toLatin1());
        if (step.action == QuotaReadStep::Bye) {
            // The connection is closed without LOGOUT before throwing, since the server has said
            // it is leaving.
            client.Disconnect(false);
            throw ImapError("ImapConnectionClosedError",
                            QStringLiteral("Connection closed by the server (BYE)"));
        }
        if (step.action == QuotaReadStep::QuotaRoots)
            ParseQuotaRootLine(step.line, &roots);
        // One more than the parser takes is enough to tell it there were too many.
        if (step.action == QuotaReadStep::QuotaLine && lines.size() <= kMaxQuotaResources)
            lines << step.line;
        if (step.action == QuotaReadStep::Completed) {
            code = step.code;
            break;
        }
    }

    LogMessage(">>> Response Code: " + code);
    LogMessage(">>> Response Text line count: " + QString::number(lines.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        LogMessage(">>> Response[" + QString::number(i) + "]: " + ServerText(lines.at(i)));
        LogMessage(">>> Found QUOTA line at index " + QString::number(i));
    }

    // Any completion other than OK, such as NO or BAD, fails the check and carries the code in the
    // error.
    if (code != QLatin1String("OK")) {
        LogMessage(">>> Server error response: " + code, TLogLevel::Error);
        failQuota(quota, "Server error: " + code);
    } else if (lines.isEmpty()) {
        LogMessage(QStringLiteral(">>> Server responded OK but no QUOTA/STORAGE found"), TLogLevel::Warn);
        LogMessage(QStringLiteral(">>> This server may not support QUOTA extension"));
    } else {
        for (const QByteArray& line : std::as_const(lines))
            LogMessage(">>> Parsing quota from: " + ServerText(line));
        // At most 101 lines arrive here, so an answer past the limit still fails in the parser.
        ParseQuotaResponse(lines, quota);
        LogMessage(QStringLiteral(">>> SUCCESS: Quota parsed"));
        LogMessage(">>> Used: " + QString::number(quota.Used) + " KB");
        LogMessage(">>> Max: " + QString::number(quota.Max) + " KB");
        LogMessage(">>> Percent: " + QString::number(quota.Percent) + "%");
        if (roots.size() > 1)
            LogMessage(">>> Quota roots of INBOX: \"" + roots.join(QLatin1String("\", \"")) + '"');
        // The headline is logged only when several resources exist. With no headline and no error,
        // the answer named no storage or message limit.
        if (const TQuotaResource* h = QuotaHeadline(quota); h && quota.Resources.size() > 1)
            LogMessage(QStringLiteral(">>> Headline: %1 of root \"%2\"").arg(h->Name, h->Root));
        else if (!h && !quota.EndWithError)
            LogMessage(QStringLiteral(">>> No storage or message limit in the answer"));
    }
}

// Connect, authenticate and ask: each failure sets the quota's error and ends here; the caller closes.
void connectAndRequestQuota(const TMailAccount& account, bool oauth, std::unique_ptr<TIdIMAP4OAuth2>& client,
                            TQuota& quota) {
    const QString& host = account.Host;
    // A stop set before anything starts ends the check without creating a client, so the caller
    // finds no client and takes no alerts.
    if (IsGloballyCancelled()) {
        LogMessage("Operation cancelled before starting for " + host, TLogLevel::Warn);
        failQuota(quota, QStringLiteral("Operation cancelled by user"));
        return;
    }
    const int timeoutMs = ConnectionTimeoutMs(account);
    LogMessage(">>> Creating IMAP4 component with timeout: " + QString::number(timeoutMs) + "ms");
    // ClientSettingsFor derives the same time-out as timeoutMs, so the logged value is the one
    // used.
    const ImapClientSettings settings = ClientSettingsFor(account);
    if (account.SSL_Required) {
        LogMessage(QStringLiteral(">>> Setting up SSL/TLS connection..."));
        LogMessage(settings.TlsMode == ImapTlsMode::Implicit
                       ? QStringLiteral(">>> Using Implicit TLS (port 993)")
                       : QStringLiteral(">>> Using Explicit TLS (STARTTLS)"));
    } else {
        LogMessage(QStringLiteral(">>> Using plain connection (no TLS)"));
    }
    // The client goes into the caller's pointer before Connect, so the caller can read its alerts
    // and close it however this function returns.
    client = std::make_unique<TIdIMAP4OAuth2>(settings);

    LogMessage(QStringLiteral(">>> Attempting to connect..."));
    try {
        client->Connect();
    } catch (const std::exception& e) {
        if (endedByStop(e, quota, QStringLiteral("during connect")))
            return;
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
    // Checked separately from the stop: the connection may already be gone when Connect returns.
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
        // A refusal with a text fails the check here; a rejected LOGIN throws instead and is
        // handled by the catch below.
        if (!AuthenticateConnectedIMAP(*client, account, errorText)) {
            LogMessage(">>> FAILED: " + errorText, TLogLevel::Error);
            failQuota(quota, errorText);
            return;
        }
    } catch (const std::exception& e) {
        if (endedByStop(e, quota, QStringLiteral("during login")))
            return;
        const QString message = ExceptionMessage(e);
        failQuota(quota, "ERROR during IMAP login on " + host + ": " + message);
        LogMessage(">>> EXCEPTION during login phase: " + message, TLogLevel::Error);
        LogMessage(">>> " + quota.Error, TLogLevel::Error);
        return;
    }

    LogMessage(">>> SUCCESS: Authenticated to " + host +
               " (state=" + QString::number(int(client->ConnectionState())) + ")");
    // A stop that came during login, but let it finish, still prevents the quota request.
    if (IsGloballyCancelled()) {
        LogMessage(QStringLiteral("Operation cancelled after login"), TLogLevel::Warn);
        failQuota(quota, QStringLiteral("Cancelled by user"));
        return;
    }
    try {
        requestQuota(*client, quota);
    } catch (const std::exception& e) {
        if (endedByStop(e, quota, QStringLiteral("during the quota request")))
            return;
        const QString message = ExceptionMessage(e);
        // The class name is logged only for an ImapError; any other exception shows as
        // std::exception.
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
    LogMessage("SSL: " + BoolText(account.SSL_Required));
    LogMessage("AuthMethod: " + QString::number(account.AuthMethod) +
               " OAuth2Provider: " + QString::number(account.OAuth2Provider) + " RefreshToken: " +
               (account.RefreshToken.isEmpty()
                    ? QStringLiteral("EMPTY")
                    : "present(" + QString::number(account.RefreshToken.size()) + ")"));
    const bool oauth = UseOAuth2(account);
    // UseOAuth2 is true here because of a refresh token and a provider, so OAuth2 wins over the
    // stored method and the log records that.
    if (oauth && account.AuthMethod != amOAuth2)
        LogMessage(">>> WARNING: AuthMethod=" + QString::number(account.AuthMethod) +
                       " but RefreshToken is present - using OAuth2 anyway",
                   TLogLevel::Warn);
    LogMessage(QStringLiteral(">>> Will use: ") + (oauth ? "OAUTH2" : "PASSWORD"));
    LogMessage(kSeparator);

    // Reset before the first possible return, so every outcome starts from an empty quota.
    quota = TQuota();
    // A secret the keyring could not give: say why, instead of a login with an empty one.
    if (const QString problem = SecretProblem(account, oauth); !problem.isEmpty()) {
        failQuota(quota, problem);
        LogMessage(">>> " + problem, TLogLevel::Warn);
        return;
    }
    std::unique_ptr<TIdIMAP4OAuth2> client;
    connectAndRequestQuota(account, oauth, client, quota);
    // Alerts are set after connectAndRequestQuota has returned, so a failQuota inside it cannot
    // erase them; they are kept whatever the outcome.
    if (client)
        quota.Alert = client->ServerAlerts().join(u'\n');

    // Closed without LOGOUT: the socket is aborted directly.
    if (client && client->Connected()) {
        LogMessage(">>> Disconnecting from " + host);
        client->Disconnect(false);
        LogMessage(QStringLiteral(">>> Disconnected successfully"));
    }
    // Freeing the client here ends the session before the closing log lines. Its destructor clears
    // its hooks and disconnects, which returns at once if no socket is left.
    client.reset();
    LogMessage(kSeparator);
    LogMessage("IMAP session completed for " + host);
    LogMessage(kSeparator);
}
