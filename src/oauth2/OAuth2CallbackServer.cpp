#include "oauth2/OAuth2CallbackServer.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"

#include <QEventLoop>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <sys/socket.h>

namespace {

const char kBodyStyle[] = "font-family:Segoe UI,Arial; text-align:center; padding:60px; background:#f0f4f8;";
const char kCardStyle[] = "background:white; border-radius:12px; padding:40px; max-width:400px; margin:auto; "
                          "box-shadow:0 2px 10px rgba(0,0,0,0.1);";

// The page for a request that is not this sign-in's redirect: nothing of the request is shown.
const char kNotThisSignIn[] = "The request does not belong to the current sign-in.";
// What an error parameter that is not an error code becomes.
const char kNotAnErrorCode[] = "unknown error (not an OAuth2 error code)";
constexpr qsizetype kMaxErrorCode = 64;

QByteArray page(const char* title, const char* headingColor, const char* heading, const QString& paragraphs) {
    return QStringLiteral("<html><head><title>%1</title></head><body style=\"%2\"><div style=\"%3\">"
                          "<h2 style=\"color:%4;\">%5</h2>%6</div></body></html>")
        .arg(QLatin1String(title), QLatin1String(kBodyStyle), QLatin1String(kCardStyle),
             QLatin1String(headingColor), QLatin1String(heading), paragraphs)
        .toUtf8();
}

QString htmlEscaped(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (c == '&')
            out += QLatin1String("&amp;");
        else if (c == '<')
            out += QLatin1String("&lt;");
        else if (c == '>')
            out += QLatin1String("&gt;");
        else if (c == '"')
            out += QLatin1String("&quot;");
        else
            out += c;
    }
    return out;
}

QString param(const QUrlQuery& query, const char* name) {
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// Takes the same time whatever the first differing character, so that timing the answers tells a local
// program nothing of the state. An empty expected state matches nothing.
bool isExpectedState(const QString& state, const QString& expected) {
    if (expected.isEmpty() || state.size() != expected.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < state.size(); ++i)
        difference |= char16_t(state.at(i).unicode() ^ expected.at(i).unicode());
    return difference == 0;
}

QByteArray httpAnswer(const QByteArray& status, const QByteArray& contentType, const QByteArray& body,
                      const QByteArray& extraHeaders = {}) {
    return "HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray refusal(const QByteArray& status, const QByteArray& extraHeaders = {}) {
    return httpAnswer(status, "text/plain; charset=utf-8", status + '\n', extraHeaders);
}

// One connection's request, as it comes in.
struct TRequestProgress {
    QByteArray received;
    bool answered = false;
    qint64 dropped = 0; // after the answer
};

} // namespace

TOAuth2CallbackServer::TOAuth2CallbackServer(const QString& expectedState) : FExpectedState(expectedState) {}

TOAuth2CallbackServer::~TOAuth2CallbackServer() {
    Stop();
}

QByteArray TOAuth2CallbackServer::SuccessPage() {
    return page("Qiv2 - Authorization", "#2e7d32", "&#10004; Authorization Successful",
                QStringLiteral("<p>You can close this window and return to Qiv2.</p>"));
}

QByteArray TOAuth2CallbackServer::FailurePage(const QString& error) {
    return page("Qiv2 - Authorization Failed", "#c62828", "&#10008; Authorization Failed",
                "<p>Error: " + htmlEscaped(error) + "</p><p>Please close this window and try again.</p>");
}

QString TOAuth2CallbackServer::ProviderError(const QString& error) {
    if (error.size() > kMaxErrorCode)
        return QLatin1String(kNotAnErrorCode);
    for (const QChar c : error) {
        const char16_t u = c.unicode();
        const bool codeCharacter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                                   (u >= '0' && u <= '9') || u == '_' || u == '.' || u == '-';
        if (!codeCharacter)
            return QLatin1String(kNotAnErrorCode);
    }
    return error;
}

int TOAuth2CallbackServer::Start() {
    Stop();
    const QString uri = OAuth2RedirectURI(1, OAuth2CallbackPort);
    {
        std::lock_guard lock(FLock);
        FSignalled = false;
        FRefusalLogged = false;
        FAuthCode.clear();
        FError.clear();
    }
    auto listening = std::make_shared<std::promise<QString>>();
    std::future<QString> listened = listening->get_future();
    FServerThread.reset(QThread::create([this, listening] { Serve(*listening); }));
    FServerThread->start();
    const QString failure = listened.get();
    if (!failure.isEmpty()) {
        FServerThread->wait();
        FServerThread.reset();
        LogMessage("OAuth2 callback port " + QString::number(OAuth2CallbackPort) + " unavailable: " + failure,
                   TLogLevel::Warn);
        throw TQiv2Error(
            "Could not start OAuth2 callback server on " + uri + ". " +
            "Please ensure that this exact HTTP redirect URI is registered and that the port is free.");
    }
    {
        std::lock_guard lock(FLock);
        FPort = OAuth2CallbackPort;
    }
    LogMessage("OAuth2 callback server started on " + uri);
    return OAuth2CallbackPort;
}

// The server's own thread, from the listen to Stop. One event loop serves every connection, so a client that
// sends slowly or not at all holds nothing but its own connection, until its time is up.
void TOAuth2CallbackServer::Serve(std::promise<QString>& listening) {
    // Before the listener: the connections are its children, and report their end when it goes.
    QList<QTcpSocket*> open; // oldest first
    QTcpServer listener;
    // Only the loopback address, and only this port: the redirect URI must match the registered one. Qt binds
    // with address reuse (a new sign-in binds while earlier connections wait to close) and without port
    // reuse, which would let another process listen on the same port and receive the redirect.
    if (!listener.listen(QHostAddress(QHostAddress::LocalHost), OAuth2CallbackPort)) {
        const QString reason = listener.errorString();
        listening.set_value(reason.isEmpty() ? QStringLiteral("cannot listen") : reason);
        return;
    }
    const auto drop = [&open](QTcpSocket* socket) {
        open.removeOne(socket);
        socket->abort();
        socket->deleteLater();
    };
    QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this, &listener, &open, drop] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            if (open.size() >= kMaxConnections)
                drop(open.first());
            open << socket;
            // Qt reads no further ahead than a whole head: a client that sends more is answered and cut off.
            socket->setReadBufferSize(kMaxRequestHead + 1);
            QTimer::singleShot(kRequestTimeoutMs, socket, [drop, socket] { drop(socket); });
            auto request = std::make_shared<TRequestProgress>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, drop, socket, request] {
                if (request->answered) {
                    // What a refused client still sends is dropped, up to a head's worth; beyond, it is cut
                    // off.
                    request->dropped += socket->skip(socket->bytesAvailable());
                    if (request->dropped > kMaxRequestHead)
                        drop(socket);
                    return;
                }
                request->received += socket->read(kMaxRequestHead + 1 - request->received.size());
                const QByteArray answer = AnswerFor(request->received);
                if (answer.isEmpty())
                    return;
                request->answered = true;
                request->received.clear();
                // Out at once: the sign-in may already report, and the browser should show its page by then.
                socket->write(answer);
                socket->flush();
            });
            // Once the answer is out, the sending side closes: the client reads the answer to its end, and
            // the connection ends when the client closes its side. Closing the whole socket with bytes
            // still unread would reset the connection, which may throw the answer away before it is read.
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
                if (socket->bytesToWrite() == 0)
                    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [&open, socket] {
                open.removeOne(socket);
                socket->deleteLater();
            });
        }
    });
    listening.set_value(QString());
    QEventLoop loop;
    loop.exec(); // until Stop quits the thread, even one asked before the loop ran
}

void TOAuth2CallbackServer::Stop() {
    if (!FServerThread)
        return;
    try {
        FServerThread->quit();
        FServerThread->wait();
        FServerThread.reset();
        LogMessage(QStringLiteral("OAuth2 callback server stopped"));
    } catch (...) {
        // stopping never fails the caller
    }
}

QByteArray TOAuth2CallbackServer::AnswerFor(const QByteArray& received) {
    const qsizetype lineEnd = received.indexOf('\n');
    if (lineEnd < 0 ? received.size() > kMaxRequestLine : lineEnd > kMaxRequestLine)
        return refusal("414 URI Too Long");
    if (lineEnd < 0)
        return {};
    QByteArray line = received.left(lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/1."))
        return refusal("400 Bad Request");
    // Refused at once: its body is never read.
    if (parts.at(0) != "GET")
        return refusal("405 Method Not Allowed", "Allow: GET\r\n");
    if (!parts.at(1).startsWith('/'))
        return refusal("400 Bad Request");
    // The page goes once the whole head is in, so that the browser is not cut off while it still sends.
    qsizetype headEnd = received.indexOf("\n\r\n", lineEnd);
    const qsizetype bareEnd = received.indexOf("\n\n", lineEnd);
    if (bareEnd >= 0 && (headEnd < 0 || bareEnd < headEnd))
        headEnd = bareEnd;
    if (headEnd < 0 || headEnd > kMaxRequestHead)
        return received.size() > kMaxRequestHead ? refusal("431 Request Header Fields Too Large")
                                                 : QByteArray();
    return httpAnswer("200 OK", "text/html; charset=utf-8", HandleRequest(parts.at(1)));
}

QByteArray TOAuth2CallbackServer::HandleRequest(const QByteArray& target) {
    const qsizetype mark = target.indexOf('?');
    QByteArray text = mark < 0 ? QByteArray() : target.mid(mark + 1);
    if (const qsizetype fragment = text.indexOf('#'); fragment >= 0)
        text.truncate(fragment);
    // Form encoding: "+" is a space ("%2B" a plus).
    text.replace('+', "%20");
    const QUrlQuery query(QString::fromUtf8(text));
    const QString code = param(query, "code");
    const QString state = param(query, "state");

    std::unique_lock lock(FLock);
    // The state rule: only the redirect of this sign-in's own authorization request is heard. Anything
    // else (a forged code, an error with no or another state, the browser's request for a site icon) gets
    // a page and changes nothing; the sign-in goes on waiting for its redirect.
    if (!isExpectedState(state, FExpectedState)) {
        const bool attempt = !code.isEmpty() || query.hasQueryItem(QStringLiteral("error"));
        const bool first = attempt && !FRefusalLogged;
        FRefusalLogged = FRefusalLogged || attempt;
        lock.unlock();
        // Once per sign-in: a program looping requests must not fill the log.
        if (first)
            LogMessage(
                QStringLiteral("OAuth2 callback ignored: a code or error without this sign-in's state"),
                TLogLevel::Warn);
        return FailurePage(QLatin1String(kNotThisSignIn));
    }
    QByteArray body;
    if (!code.isEmpty()) {
        // The first code stays until the next Start.
        if (FAuthCode.isEmpty())
            FAuthCode = code;
        body = SuccessPage();
        lock.unlock();
        LogMessage(QStringLiteral("OAuth2 authorization code received"));
        lock.lock();
    } else {
        FError = ProviderError(param(query, "error"));
        body = FailurePage(FError);
        const QString error = FError;
        lock.unlock();
        LogMessage("OAuth2 authorization failed: " + error, TLogLevel::Error);
        lock.lock();
    }
    FSignalled = true;
    FCodeReceived.notify_all();
    return body;
}

bool TOAuth2CallbackServer::WaitForEvent(int timeoutMs) {
    std::unique_lock lock(FLock);
    return FCodeReceived.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                  [this] { return FSignalled; });
}

QString TOAuth2CallbackServer::WaitForCode(int timeoutMs) {
    if (WaitForEvent(timeoutMs)) {
        std::lock_guard lock(FLock);
        return FAuthCode;
    }
    std::lock_guard lock(FLock);
    FError = QStringLiteral("Authorization timed out. Please try again.");
    return QString();
}

QString TOAuth2CallbackServer::WaitForCodeSlice(int timeoutMs) {
    if (!WaitForEvent(timeoutMs))
        return QString();
    std::lock_guard lock(FLock);
    // A redirect with this sign-in's state but neither code nor error is used up here, or every later slice
    // would return at once and the sign-in's wait would spin until its time-out.
    if (FAuthCode.isEmpty() && FError.isEmpty())
        FSignalled = false;
    return FAuthCode;
}

int TOAuth2CallbackServer::Port() const {
    std::lock_guard lock(FLock);
    return FPort;
}

QString TOAuth2CallbackServer::Error() const {
    std::lock_guard lock(FLock);
    return FError;
}
