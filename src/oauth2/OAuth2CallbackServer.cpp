#include "oauth2/OAuth2CallbackServer.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"

#include <QUrlQuery>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <sys/socket.h>

namespace {

const char kBodyStyle[] = "font-family:Segoe UI,Arial; text-align:center; padding:60px; background:#f0f4f8;";
const char kCardStyle[] = "background:white; border-radius:12px; padding:40px; max-width:400px; margin:auto; "
                          "box-shadow:0 2px 10px rgba(0,0,0,0.1);";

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

} // namespace

TOAuth2CallbackServer::TOAuth2CallbackServer() = default;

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

int TOAuth2CallbackServer::Start() {
    Stop();
    const QString uri = OAuth2RedirectURI(1, OAuth2CallbackPort);
    FServer = std::make_unique<httplib::Server>();
    // Address reuse lets a new sign-in bind while earlier connections wait to close; the library's default,
    // port reuse, would let another process listen on the same port and receive the redirect.
    FServer->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        res.status = 200;
        res.set_content(HandleRequest(QByteArray::fromStdString(req.target)).toStdString(),
                        "text/html; charset=utf-8");
    };
    FServer->Get(".*", handler);
    FServer->Options(".*", handler);
    FServer->Post(".*", handler);
    FServer->Put(".*", handler);
    FServer->Patch(".*", handler);
    FServer->Delete(".*", handler);

    // Only the loopback address, and only this port: the redirect URI must match the registered one.
    if (!FServer->bind_to_port("127.0.0.1", OAuth2CallbackPort)) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        LogMessage("OAuth2 callback port " + QString::number(OAuth2CallbackPort) + " unavailable: " + reason,
                   TLogLevel::Warn);
        FServer.reset();
        throw TQiv2Error(
            "Could not start OAuth2 callback server on " + uri + ". " +
            "Please ensure that this exact HTTP redirect URI is registered and that the port is free.");
    }
    {
        std::lock_guard lock(FLock);
        FPort = OAuth2CallbackPort;
        FSignalled = false;
        FAuthCode.clear();
        FError.clear();
    }
    FListenThread = std::thread([server = FServer.get()] { server->listen_after_bind(); });
    // A stop() before the loop runs would be lost and the join would wait forever.
    for (int waited = 0; !FServer->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LogMessage("OAuth2 callback server started on " + uri);
    return OAuth2CallbackPort;
}

void TOAuth2CallbackServer::Stop() {
    if (!FServer)
        return;
    try {
        FServer->stop();
        if (FListenThread.joinable())
            FListenThread.join();
        FServer.reset();
        LogMessage(QStringLiteral("OAuth2 callback server stopped"));
    } catch (...) {
        // stopping never fails the caller
    }
}

QByteArray TOAuth2CallbackServer::HandleRequest(const QByteArray& target) {
    const qsizetype mark = target.indexOf('?');
    QByteArray text = mark < 0 ? QByteArray() : target.mid(mark + 1);
    if (const qsizetype fragment = text.indexOf('#'); fragment >= 0)
        text.truncate(fragment);
    // Form encoding: "+" is a space ("%2B" a plus).
    text.replace('+', "%20");
    const QUrlQuery query(QString::fromUtf8(text));
    QByteArray body;
    OnCallbackRequest(param(query, "code"), param(query, "error"), param(query, "state"), body);
    return body;
}

void TOAuth2CallbackServer::OnCallbackRequest(const QString& code, const QString& error, const QString& state,
                                              QByteArray& body) {
    std::unique_lock lock(FLock);
    if (!code.isEmpty() && state == FExpectedState) {
        FAuthCode = code;
        body = SuccessPage();
        lock.unlock();
        LogMessage(QStringLiteral("OAuth2 authorization code received"));
        lock.lock();
    } else {
        FError = error;
        body = FailurePage(error);
        lock.unlock();
        LogMessage("OAuth2 authorization failed: " + error, TLogLevel::Error);
        lock.lock();
    }
    FSignalled = true;
    FCodeReceived.notify_all();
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
    // A request with neither code nor error (the browser's favicon, a forged state) is used up here, or
    // every later slice would return at once and the sign-in's wait would spin until its time-out.
    if (FAuthCode.isEmpty() && FError.isEmpty())
        FSignalled = false;
    return FAuthCode;
}

QString TOAuth2CallbackServer::Error() const {
    std::lock_guard lock(FLock);
    return FError;
}

QString TOAuth2CallbackServer::ExpectedState() const {
    std::lock_guard lock(FLock);
    return FExpectedState;
}

void TOAuth2CallbackServer::SetExpectedState(const QString& state) {
    std::lock_guard lock(FLock);
    FExpectedState = state;
}
