#pragma once

#include "log/Qiv2Error.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <memory>

class QSslSocket;

// A failure of the IMAP connection; className names its kind for the log.
class ImapError : public TQiv2Error {
public:
    ImapError(const char* className, const QString& message) : TQiv2Error(message), m_className(className) {}
    QString className() const { return QString::fromLatin1(m_className); }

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
    int ReadTimeoutMs = 10000;
    ImapTlsMode TlsMode = ImapTlsMode::Implicit;
};

// A small blocking IMAP client over QSslSocket, created and used on one (worker) thread.
// TLS is 1.2 only, with SNI and certificate and host-name checks against the system's roots plus
// [TLS] ExtraCAFile. Its own commands (CAPABILITY, STARTTLS, LOGIN, LOGOUT) carry tags from a
// per-connection counter.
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
    // The distinct [ALERT] and [OVERQUOTA] texts of every line read so far, in order.
    const QStringList& ServerAlerts() const { return m_serverAlerts; }
    // Upper bound of one response line: 65535 with TLS, 16384 without.
    qsizetype MaxLineLength() const;

    // Raw line I/O for commands the caller speaks itself. Lines are sent with CR LF added and returned
    // without it. ReadLine throws on time-out, closed connection or an over-long line; TryReadLine
    // returns false on time-out instead.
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
        QList<QByteArray> untagged;
    };
    CommandResult Command(const QByteArray& command);
    void Capability();
    void StartTls();
    void Send(const QByteArray& line);
    enum class Wait { Data, Handshake };
    bool WaitForServer(Wait what, int timeoutMs);
    void Notify(ImapStatus status);
    void ThrowIfClosed(const char* during);
    enum class ReadOutcome { Line, TimedOut };
    ReadOutcome ReadLineInto(QByteArray* line);

    ImapClientSettings m_settings;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_buffer;
    QStringList m_capabilities;
    QList<QByteArray> m_lastUntagged;
    QStringList m_serverAlerts;
    ImapConnectionState m_state = ImapConnectionState::Any;
    bool m_lost = false;
    bool m_closing = false;
    int m_tagCounter = 0;
    StatusHandler m_onStatus;
    WorkHandler m_onWork;
};
