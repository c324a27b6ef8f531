#include "imap/ImapClient.h"

#include "config/TlsConfiguration.h"
#include "imap/ImapParse.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSslSocket>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

std::atomic<qint64> IMAPTagCounter{1};

constexpr qsizetype kMaxTlsLine = 65535;
constexpr qsizetype kMaxPlainLine = 16384;
// How often a wait for the server looks at the stop flag.
constexpr int kWaitSliceMs = 50;

QString handshakeErrors(const QSslSocket& s) {
    QStringList texts;
    for (const QSslError& e : s.sslHandshakeErrors())
        texts << e.errorString();
    if (texts.isEmpty())
        texts << s.errorString();
    return QStringLiteral("TLS handshake failed: ") + texts.join(QStringLiteral("; "));
}

} // namespace

ImapClient::ImapClient(const ImapClientSettings& settings) : m_settings(settings) {}

ImapClient::~ImapClient() {
    m_onStatus = nullptr;
    m_onWork = nullptr;
    Disconnect(false);
}

qsizetype ImapClient::MaxLineLength() const {
    return m_settings.TlsMode == ImapTlsMode::None ? kMaxPlainLine : kMaxTlsLine;
}

bool ImapClient::Connected() const {
    return m_socket && !m_lost && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ImapClient::Notify(ImapStatus status) {
    if (m_onStatus)
        m_onStatus(status);
}

// A status hook may close the connection (cancellation); the step that was under way then fails.
void ImapClient::ThrowIfClosed(const char* during) {
    if (!Connected())
        throw ImapError("ImapConnectionClosedError",
                        QStringLiteral("Connection closed ") + QLatin1String(during));
}

void ImapClient::Connect() {
    Disconnect(false);
    m_lost = false;
    m_buffer.clear();
    m_capabilities.clear();
    m_lastAnswerCapabilities.reset();
    m_tagCounter = 0;
    m_waitBudgetLeftMs = m_settings.ServerWaitBudgetMs;
    m_budgetUsedUp = false;
    m_readAfterStop = false;

    if (m_settings.Port < 1 || m_settings.Port > 65535)
        throw ImapError("ImapSocketError", QStringLiteral("Invalid port %1").arg(m_settings.Port));
    Notify(ImapStatus::Resolving);
    m_socket = std::make_unique<QSslSocket>();
    if (m_settings.TlsMode != ImapTlsMode::None) {
        m_socket->setSslConfiguration(TlsClientConfiguration());
        m_socket->setPeerVerifyName(m_settings.Host);
        AcceptExtraRoots(m_socket.get(), m_settings.Host);
    }
    const QDeadlineTimer connectDeadline(m_settings.ConnectTimeoutMs);
    Notify(ImapStatus::Connecting);
    if (m_settings.TlsMode == ImapTlsMode::Implicit)
        m_socket->connectToHostEncrypted(m_settings.Host, quint16(m_settings.Port), m_settings.Host);
    else
        m_socket->connectToHost(m_settings.Host, quint16(m_settings.Port));
    if (!m_socket->waitForConnected(int(connectDeadline.remainingTime()))) {
        const bool timedOut = m_socket->error() == QAbstractSocket::SocketTimeoutError ||
                              m_socket->error() == QAbstractSocket::UnknownSocketError;
        const QString text =
            timedOut ? QStringLiteral("Connect timed out after %1 ms").arg(m_settings.ConnectTimeoutMs)
                     : m_socket->errorString();
        m_socket->abort();
        throw ImapError(timedOut ? "ImapTimeoutError" : "ImapSocketError", text);
    }
    Notify(ImapStatus::Connected);
    ThrowIfClosed("while connecting");

    if (m_settings.TlsMode == ImapTlsMode::Implicit) {
        Notify(ImapStatus::TlsNegotiation);
        ThrowIfClosed("before the TLS handshake");
        m_answerDeadline = connectDeadline;
        if (WaitForServer(Wait::Handshake) != WaitResult::Ready) {
            const QString text = handshakeErrors(*m_socket);
            m_socket->abort();
            throw ImapError("ImapTlsError", text);
        }
    }

    StartAnswer(m_settings.ReadTimeoutMs);
    const ImapResponseLine greeting = ParseImapResponseLine(ReadLine());
    if (greeting.kind == ImapResponseLine::Untagged && greeting.name == "BYE") {
        m_socket->abort();
        throw ImapError("ImapConnectionClosedError",
                        QStringLiteral("Server refused the connection: ") + ServerText(greeting.text));
    }
    if (greeting.kind != ImapResponseLine::Untagged ||
        (greeting.name != "OK" && greeting.name != "PREAUTH")) {
        m_socket->abort();
        throw ImapError("ImapProtocolError", QStringLiteral("Unexpected server greeting"));
    }
    const bool preauth = greeting.name == "PREAUTH";
    // STARTTLS is only allowed before authentication: a connection that starts logged in stays in clear.
    if (preauth && m_settings.TlsMode == ImapTlsMode::Explicit) {
        m_socket->abort();
        throw ImapError(
            "ImapTlsError",
            QStringLiteral("Server sent PREAUTH before STARTTLS: the connection cannot be protected"));
    }
    m_capabilities = CapabilitiesFromResponseCode(greeting.text);
    m_state = preauth ? ImapConnectionState::Authenticated : ImapConnectionState::NotAuthenticated;

    if (m_settings.TlsMode == ImapTlsMode::Explicit)
        StartTls();
}

void ImapClient::StartTls() {
    if (m_capabilities.isEmpty())
        Capability();
    if (!m_capabilities.contains(QStringLiteral("STARTTLS"))) {
        Disconnect(false);
        throw ImapError("ImapTlsError", QStringLiteral("Server does not offer STARTTLS"));
    }
    const CommandResult r = Command("STARTTLS");
    if (r.status != "OK") {
        Disconnect(false);
        throw ImapError("ImapTlsError",
                        QStringLiteral("STARTTLS refused: ") + ServerText(r.status + ' ' + r.text));
    }
    // Whatever the server sent before the handshake is unprotected and may be injected: drop it.
    m_buffer.clear();
    m_socket->readAll();
    Notify(ImapStatus::TlsNegotiation);
    ThrowIfClosed("before the TLS handshake");
    m_socket->startClientEncryption();
    StartAnswer(m_settings.ReadTimeoutMs);
    if (WaitForServer(Wait::Handshake) != WaitResult::Ready) {
        const QString text = handshakeErrors(*m_socket);
        m_socket->abort();
        throw ImapError("ImapTlsError", text);
    }
    // Capabilities learnt before TLS cannot be trusted.
    m_capabilities.clear();
    Capability();
}

ImapClient::CommandResult ImapClient::Command(const QByteArray& command) {
    const QByteArray tag = "C" + QByteArray::number(++m_tagCounter);
    Send(tag + ' ' + command);
    CommandResult result;
    m_lastAnswerCapabilities.reset();
    for (;;) {
        const QByteArray line = ReadLine();
        const ImapResponseLine r = ParseImapResponseLine(line);
        if (r.kind == ImapResponseLine::Tagged && r.tag == tag) {
            result.status = r.status;
            result.text = r.text;
            const QStringList caps = CapabilitiesFromResponseCode(r.text);
            if (!caps.isEmpty())
                m_capabilities = caps;
            break;
        }
        if (r.kind == ImapResponseLine::Untagged) {
            if (r.name == "BYE") {
                m_lost = true;
                m_state = ImapConnectionState::Disconnected;
                m_socket->abort();
                throw ImapError("ImapConnectionClosedError",
                                QStringLiteral("Connection closed by the server: ") + ServerText(r.text));
            }
            if (r.name == "CAPABILITY") {
                m_capabilities = CapabilityList(r.text);
                if (!m_lastAnswerCapabilities)
                    m_lastAnswerCapabilities = m_capabilities;
            }
        }
    }
    return result;
}

void ImapClient::Capability() {
    const CommandResult r = Command("CAPABILITY");
    if (r.status != "OK")
        throw ImapError("ImapProtocolError",
                        QStringLiteral("CAPABILITY failed: ") + ServerText(r.status + ' ' + r.text));
}

void ImapClient::RefreshCapabilities() {
    if (m_lastAnswerCapabilities) {
        m_capabilities = *m_lastAnswerCapabilities;
        return;
    }
    Capability();
}

void ImapClient::Login() {
    const QByteArray user = m_settings.User.toUtf8();
    const QByteArray password = m_settings.Password.toUtf8();
    // A line break would end the command early and let the rest run as a command of its own.
    for (const QByteArray* field : {&user, &password})
        if (field->contains('\r') || field->contains('\n') || field->contains('\0'))
            throw ImapError("ImapProtocolError",
                            QStringLiteral("User name or password contains a line break and cannot be sent"));
    // The user goes as it is; only a name that is not an IMAP atom must be quoted to stay one argument.
    QByteArray command = "LOGIN " + (IsImapAtom(user) ? user : ImapQuoted(user));
    if (!password.isEmpty())
        command += ' ' + ImapQuoted(password);
    const CommandResult r = Command(command);
    if (r.status != "OK") {
        const QString text = ServerText(r.text);
        Disconnect(false);
        throw ImapError("ImapCommandError", text);
    }
    m_state = ImapConnectionState::Authenticated;
    RefreshCapabilities();
}

void ImapClient::Disconnect(bool sendLogout) {
    if (!m_socket || m_closing)
        return;
    if (sendLogout && Connected()) {
        try {
            Command("LOGOUT");
        } catch (const std::exception&) {
            // closing anyway
        }
    }
    if (!m_socket)
        return; // a hook closed it during LOGOUT
    const bool wasConnected = Connected();
    // While closing, the connection no longer reports itself connected: hooks leave it alone.
    m_closing = true;
    if (wasConnected)
        Notify(ImapStatus::Disconnecting);
    m_socket->abort();
    m_socket.reset();
    m_closing = false;
    m_state = ImapConnectionState::Any;
    Notify(ImapStatus::Disconnected);
}

// Progress is reported as the caller's own command starts, never while an answer is awaited: a hook that
// closes the connection then does so between steps, and the command is not sent.
void ImapClient::WriteLine(const QByteArray& line) {
    if (m_onWork) {
        m_onWork(line.size() + 2);
        ThrowIfClosed("before sending");
    }
    const bool continuation = line.isEmpty();
    Send(line);
    if (continuation)
        m_answerLines = 0; // the command under way goes on, with its own deadline
}

void ImapClient::Send(const QByteArray& line) {
    if (!Connected())
        throw ImapError("ImapConnectionClosedError", QStringLiteral("Connection closed"));
    const QByteArray bytes = line + "\r\n";
    if (m_socket->write(bytes) != bytes.size())
        throw ImapError("ImapSocketError", m_socket->errorString());
    m_socket->flush();
    if (!line.isEmpty())
        StartAnswer(m_settings.ReadTimeoutMs);
}

void ImapClient::StartAnswer(int timeoutMs) {
    m_answerDeadline = QDeadlineTimer(timeoutMs);
    m_answerLines = 0;
}

// Every wait for the server goes through here: up to the answer's deadline and the connection's budget,
// in slices short enough that a stop ends it at once. Linux holds back the ACK of a small segment for up
// to 40 ms, and a server that writes an answer in two pieces with Nagle on sends the second only once the
// first is acknowledged; the kernel falls back to delayed ACKs by itself, so quick ACKs are asked for before
// each wait. Our own commands are small and go out at once.
ImapClient::WaitResult ImapClient::WaitForServer(Wait what) {
    const int fd = int(m_socket->socketDescriptor());
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    const bool budgeted = m_settings.ServerWaitBudgetMs > 0;
    for (;;) {
        if (m_settings.IsCancelled && m_settings.IsCancelled()) {
            // What the server had sent when the stop came is still read, once, so that a stop between two
            // steps is seen there; after that the stop ends the wait.
            if (what == Wait::Data && !m_readAfterStop) {
                m_readAfterStop = true;
                if (m_socket->waitForReadyRead(0))
                    return WaitResult::Ready;
            }
            // Half an answer is left unread: the connection is of no further use.
            m_lost = true;
            m_state = ImapConnectionState::Disconnected;
            m_socket->abort();
            throw ImapError(ImapError::kCancelledClass, QStringLiteral("Cancelled by user"));
        }
        qint64 left = m_answerDeadline.remainingTime();
        if (budgeted && m_waitBudgetLeftMs < left) {
            left = m_waitBudgetLeftMs;
            m_budgetUsedUp = left <= 0;
        }
        if (left <= 0)
            return WaitResult::TimedOut;
        const int slice = int(m_settings.IsCancelled ? std::min<qint64>(left, kWaitSliceMs) : left);
        QElapsedTimer waited;
        waited.start();
        const bool ready =
            what == Wait::Handshake ? m_socket->waitForEncrypted(slice) : m_socket->waitForReadyRead(slice);
        if (budgeted)
            m_waitBudgetLeftMs -= waited.elapsed();
        if (ready)
            return WaitResult::Ready;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return WaitResult::Closed;
    }
}

// The first few distinct alert texts are kept; a server repeating or varying them costs nothing more.
void ImapClient::KeepAlert(const QByteArray& line) {
    if (m_serverAlerts.size() >= kMaxServerAlerts)
        return;
    const QString alert = ServerAlertText(line).left(kMaxAlertLength);
    if (!alert.isEmpty() && !m_serverAlerts.contains(alert))
        m_serverAlerts.append(alert);
}

ImapClient::ReadOutcome ImapClient::ReadLineInto(QByteArray* line) {
    auto throwLineTooLong = [this] {
        throw ImapError("ImapLineTooLongError",
                        QStringLiteral("Response line longer than %1 characters").arg(MaxLineLength()));
    };
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n');
        if (lf >= 0) {
            qsizetype end = lf;
            if (end > 0 && m_buffer.at(end - 1) == '\r')
                --end;
            if (end > MaxLineLength())
                throwLineTooLong();
            if (++m_answerLines > kMaxAnswerLines)
                throw ImapError("ImapProtocolError",
                                QStringLiteral("More than %1 lines in one answer").arg(kMaxAnswerLines));
            *line = m_buffer.left(end);
            m_buffer.remove(0, lf + 1);
            KeepAlert(*line);
            return ReadOutcome::Line;
        }
        if (m_buffer.size() > MaxLineLength() + 1)
            throwLineTooLong();
        if (!m_socket || m_lost)
            throw ImapError("ImapConnectionClosedError", QStringLiteral("Connection closed"));
        if (m_socket->bytesAvailable() > 0) {
            m_buffer += m_socket->read(std::max<qint64>(1, MaxLineLength() + 2 - m_buffer.size()));
            continue;
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_lost = true;
            throw ImapError("ImapConnectionClosedError", QStringLiteral("Connection closed by the server"));
        }
        // Data, a closed connection or the deadline: the next round of the loop tells which.
        if (WaitForServer(Wait::Data) == WaitResult::TimedOut && m_socket->bytesAvailable() == 0)
            return ReadOutcome::TimedOut;
    }
}

QByteArray ImapClient::ReadLine() {
    QByteArray line;
    if (ReadLineInto(&line) == ReadOutcome::TimedOut)
        throw ImapError("ImapTimeoutError",
                        m_budgetUsedUp
                            ? QStringLiteral("Read timed out: the server had %1 ms in all for this check")
                                  .arg(m_settings.ServerWaitBudgetMs)
                            : QStringLiteral("Read timed out after %1 ms").arg(m_settings.ReadTimeoutMs));
    return line;
}

bool ImapClient::TryReadLine(QByteArray* line) {
    return ReadLineInto(line) == ReadOutcome::Line;
}

QString NextIMAPTag() {
    return QStringLiteral("C") + QString::number(IMAPTagCounter.fetch_add(1));
}
