#pragma once

#include "log/Qiv2Error.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QSslSocket;

// A failure of the IMAP connection; className names its kind for the log.
class ImapError : public TQiv2Error {
public:
    ImapError(const char* className, const QString& message) : TQiv2Error(message), m_className(className) {}
    QString className() const { return QString::fromLatin1(m_className); }
    // A stop (the settings' IsCancelled) ended a wait for the server.
    bool IsCancellation() const { return qstrcmp(m_className, kCancelledClass) == 0; }
    static constexpr const char* kCancelledClass = "ImapCancelledError";

private:
    const char* m_className;
};

enum class ImapTlsMode { None, Implicit, Explicit };

// Numbered as the quota trace prints them.
enum class ImapConnectionState {
    Any = 0,
    NotAuthenticated = 1,
    Authenticated = 2,
    Selected = 3,
    Disconnected = 4
};

enum class ImapStatus { Resolving, Connecting, Connected, TlsNegotiation, Disconnecting, Disconnected };

struct ImapClientSettings {
    QString Host;
    int Port = 993;
    QString User;
    QString Password;
    int ConnectTimeoutMs = 10000;
    // One command's whole answer (and the greeting, and a TLS handshake) must arrive within it.
    int ReadTimeoutMs = 10000;
    // All waits for the server over the connection's life add up to at most this; 0: no bound but each
    // answer's.
    qint64 ServerWaitBudgetMs = 0;
    ImapTlsMode TlsMode = ImapTlsMode::Implicit;
    // Asked while waiting for the server, every few milliseconds: true ends the wait, and the connection,
    // with an ImapError whose IsCancellation() is true.
    std::function<bool()> IsCancelled;
};

// A small blocking IMAP client over QSslSocket, created and used on one (worker) thread.
// TLS is 1.2 only, with SNI and certificate and host-name checks against the system's roots plus
// [TLS] ExtraCAFile. Its own commands (CAPABILITY, STARTTLS, LOGIN, LOGOUT) carry tags from a
// per-connection counter.
// The server is not trusted to end what it says: each answer has one deadline (ReadTimeoutMs from the
// command, however many lines come), at most kMaxAnswerLines lines, and of its lines only what the client
// needs is kept (the capabilities, a few alert texts).
class ImapClient {
public:
    using StatusHandler = std::function<void(ImapStatus status)>;
    using WorkHandler = std::function<void(qint64 bytes)>;

    explicit ImapClient(const ImapClientSettings& settings);
    virtual ~ImapClient();
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    // TCP (+ TLS), greeting, capabilities, STARTTLS when explicit. Throws ImapError.
    void Connect();
    // LOGIN with the settings' user and password; a refusal throws with the server's text and closes.
    void Login();
    // Closes the connection, after LOGOUT when asked; never throws.
    void Disconnect(bool sendLogout);

    bool Connected() const;
    ImapConnectionState ConnectionState() const { return m_state; }
    const QStringList& Capabilities() const { return m_capabilities; }
    const ImapClientSettings& Settings() const { return m_settings; }
    // The distinct [ALERT] and [OVERQUOTA] texts of the lines read so far, in order: the first
    // kMaxServerAlerts, each cut to kMaxAlertLength characters, without control characters.
    const QStringList& ServerAlerts() const { return m_serverAlerts; }
    static constexpr int kMaxServerAlerts = 10;
    static constexpr qsizetype kMaxAlertLength = 1000;
    // Lines in the answer to one command (or before the greeting's end) beyond which the answer fails.
    static constexpr int kMaxAnswerLines = 1000;
    // Upper bound of one response line: 65535 with TLS, 16384 without.
    qsizetype MaxLineLength() const;

    // Raw line I/O for commands the caller speaks itself. Lines are sent with CR LF added and returned
    // without it. A line written starts a new answer (its deadline and line count), except an empty one,
    // the answer to a continuation request, which belongs to the command under way. ReadLine throws on
    // time-out, closed connection, a stop, an over-long line or too many lines; TryReadLine returns false
    // on time-out instead.
    void WriteLine(const QByteArray& line);
    QByteArray ReadLine();
    bool TryReadLine(QByteArray* line);

    // Hooks on connection status changes and on transfer progress (called inside the network calls). Progress
    // is reported before each line given to WriteLine; a hook that closes the connection stops that line.
    void SetStatusHandler(StatusHandler handler) { m_onStatus = std::move(handler); }
    void SetWorkHandler(WorkHandler handler) { m_onWork = std::move(handler); }

protected:
    void SetConnectionState(ImapConnectionState state) { m_state = state; }
    // From an untagged CAPABILITY line among the last command's untagged answers, else by asking.
    void RefreshCapabilities();

private:
    struct CommandResult {
        QByteArray status; // OK, NO, BAD
        QByteArray text;   // after the status word
    };
    CommandResult Command(const QByteArray& command);
    void Capability();
    void StartTls();
    void Send(const QByteArray& line);
    void StartAnswer(int timeoutMs);
    enum class Wait { Data, Handshake };
    enum class WaitResult { Ready, Closed, TimedOut };
    WaitResult WaitForServer(Wait what);
    void Notify(ImapStatus status);
    void ThrowIfClosed(const char* during);
    enum class ReadOutcome { Line, TimedOut };
    ReadOutcome ReadLineInto(QByteArray* line);
    void KeepAlert(const QByteArray& line);

    ImapClientSettings m_settings;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_buffer;
    QStringList m_capabilities;
    // The untagged CAPABILITY of the last command's answer, when it had one.
    std::optional<QStringList> m_lastAnswerCapabilities;
    QStringList m_serverAlerts;
    QDeadlineTimer m_answerDeadline;
    int m_answerLines = 0;
    qint64 m_waitBudgetLeftMs = 0;
    bool m_budgetUsedUp = false;
    bool m_readAfterStop = false;
    ImapConnectionState m_state = ImapConnectionState::Any;
    bool m_lost = false;
    bool m_closing = false;
    int m_tagCounter = 0;
    StatusHandler m_onStatus;
    WorkHandler m_onWork;
};

// "C1", "C2" ... over the whole run, across all connections and threads: the tags of the commands sent
// past the client's own (XOAUTH2, GETQUOTAROOT).
QString NextIMAPTag();
