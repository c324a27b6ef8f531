#include "TestOAuth2Provider.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <httplib.h>

namespace {

QHash<QString, QString> formFields(const QByteArray& body) {
    QHash<QString, QString> fields;
    const QUrlQuery q(QString::fromUtf8(QByteArray(body).replace('+', ' ')));
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
        fields.insert(k, v);
    return fields;
}

} // namespace

TestOAuth2Provider::TestOAuth2Provider(const QString& certPath, const QString& keyPath)
    : m_server(std::make_unique<httplib::SSLServer>(certPath.toLocal8Bit().constData(),
                                                    keyPath.toLocal8Bit().constData())) {
    const auto token = [this](const httplib::Request& req, httplib::Response& res) {
        const QByteArray body = QByteArray::fromStdString(req.body);
        Responder responder;
        {
            QMutexLocker lock(&m_lock);
            m_requests << body;
            responder = m_responder;
        }
        const Answer a = responder ? responder(body) : defaultAnswer(body);
        res.status = a.status;
        res.set_content(a.body.toStdString(), a.contentType.toStdString());
    };
    m_server->Post("/token", token);
    m_server->Post("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
        {
            QMutexLocker lock(&m_lock);
            m_requests << QByteArray::fromStdString(req.body);
        }
        res.set_redirect(url("/token").toStdString(), 307);
    });
    m_server->Post("/introspect", [this](const httplib::Request& req, httplib::Response& res) {
        const QString accessToken = formFields(QByteArray::fromStdString(req.body)).value("token");
        QJsonObject answer{{"active", false}};
        QMutexLocker lock(&m_lock);
        ++m_introspections;
        for (const Grant& g : std::as_const(m_grants))
            if (g.accessToken == accessToken && !g.revoked)
                answer = QJsonObject{{"active", true}, {"username", g.user}, {"scope", "mail"}};
        res.set_content(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
                        "application/json");
    });
}

TestOAuth2Provider::~TestOAuth2Provider() {
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool TestOAuth2Provider::start() {
    if (!m_server->is_valid())
        return false;
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return false;
    m_port = quint16(port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

QString TestOAuth2Provider::url(const char* path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path));
}

void TestOAuth2Provider::addGrant(const QString& refreshToken, const QString& accessToken,
                                  const QString& user) {
    QMutexLocker lock(&m_lock);
    m_grants.insert(refreshToken, {accessToken, user, false});
}

void TestOAuth2Provider::revoke(const QString& refreshToken) {
    QMutexLocker lock(&m_lock);
    m_grants[refreshToken].revoked = true;
}

void TestOAuth2Provider::setResponder(Responder responder) {
    QMutexLocker lock(&m_lock);
    m_responder = std::move(responder);
}

QList<QByteArray> TestOAuth2Provider::tokenRequests() const {
    QMutexLocker lock(&m_lock);
    return m_requests;
}

int TestOAuth2Provider::introspections() const {
    QMutexLocker lock(&m_lock);
    return m_introspections;
}

TestOAuth2Provider::Answer TestOAuth2Provider::defaultAnswer(const QByteArray& body) const {
    const QHash<QString, QString> fields = formFields(body);
    QMutexLocker lock(&m_lock);
    const auto it = m_grants.constFind(fields.value("refresh_token"));
    if (fields.value("grant_type") != "refresh_token" || it == m_grants.constEnd() || it->revoked)
        return {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"};
    const QJsonObject answer{
        {"access_token", it->accessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}
