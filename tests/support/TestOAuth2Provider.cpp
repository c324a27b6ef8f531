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
    : m_https(certPath, keyPath) {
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
    m_https.http().Post("/token", token);
    m_https.http().Post("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
        {
            QMutexLocker lock(&m_lock);
            m_requests << QByteArray::fromStdString(req.body);
        }
        res.set_redirect(url("/token").toStdString(), 307);
    });
    m_https.http().Post("/introspect", [this](const httplib::Request& req, httplib::Response& res) {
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

QString TestOAuth2Provider::url(const char* path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(path));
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
