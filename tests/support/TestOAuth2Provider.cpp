#include "TestOAuth2Provider.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QUuid>
#include <httplib.h>
#include <thread>

namespace {

QHash<QString, QString> formFields(const QByteArray& body) {
    QHash<QString, QString> fields;
    const QUrlQuery q(QString::fromUtf8(QByteArray(body).replace('+', ' ')));
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
        fields.insert(k, v);
    return fields;
}

QString randomText(const char* prefix) {
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

TestOAuth2Provider::TestOAuth2Provider(const QString& certPath, const QString& keyPath)
    : m_https(certPath, keyPath) {
    const auto token = [this](const httplib::Request& req, httplib::Response& res) {
        const QByteArray body = QByteArray::fromStdString(req.body);
        Responder responder;
        int delayMs = 0;
        {
            QMutexLocker lock(&m_lock);
            m_requests << body;
            responder = m_responder;
            delayMs = m_tokenDelayMs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const Answer a = responder ? responder(body) : defaultAnswer(body);
        res.status = a.status;
        res.set_content(a.body.toStdString(), a.contentType.toStdString());
    };
    m_https.http().Post("/token", token);
    m_https.http().Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        QHash<QString, QString> query;
        for (const auto& [name, value] : req.params)
            query.insert(QString::fromStdString(name), QString::fromStdString(value));
        QMutexLocker lock(&m_lock);
        m_authorizations << query;
        const QString redirect = query.value("redirect_uri");
        const bool oob = redirect == "oob";
        if (m_consent == Consent::Ignore) {
            res.set_content("<html><body>Sign in to continue</body></html>", "text/html");
            return;
        }
        QUrlQuery answer;
        if (m_consent == Consent::Refuse) {
            answer.addQueryItem("error", "access_denied");
        } else {
            const QString code = randomText("code-");
            m_codes.insert(code, {query.value("client_id"), redirect, query.value("code_challenge"), m_user});
            m_issued << code;
            if (oob) {
                res.set_content(codePage(code).toStdString(), "text/html");
                return;
            }
            answer.addQueryItem("code", code);
        }
        if (oob) {
            res.set_content("<html><body>Access denied</body></html>", "text/html");
            return;
        }
        answer.addQueryItem("state",
                            m_consent == Consent::WrongState ? QString(32, '0') : query.value("state"));
        res.set_redirect((redirect + "/?" + answer.toString(QUrl::FullyEncoded)).toStdString(), 302);
    });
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

void TestOAuth2Provider::setConsent(Consent consent) {
    QMutexLocker lock(&m_lock);
    m_consent = consent;
}

void TestOAuth2Provider::setSigningInUser(const QString& user) {
    QMutexLocker lock(&m_lock);
    m_user = user;
}

void TestOAuth2Provider::setTokenDelayMs(int ms) {
    QMutexLocker lock(&m_lock);
    m_tokenDelayMs = ms;
}

QList<QHash<QString, QString>> TestOAuth2Provider::authorizationRequests() const {
    QMutexLocker lock(&m_lock);
    return m_authorizations;
}

QStringList TestOAuth2Provider::issued() const {
    QMutexLocker lock(&m_lock);
    return m_issued;
}

QString TestOAuth2Provider::lastCode() const {
    QMutexLocker lock(&m_lock);
    for (qsizetype i = m_issued.size() - 1; i >= 0; --i)
        if (m_issued[i].startsWith("code-"))
            return m_issued[i];
    return QString();
}

QByteArray TestOAuth2Provider::codePage(const QString& code) {
    return "<html><body><p>Your authorization code:</p><p id=\"code\">" + code.toUtf8() +
           "</p></body></html>";
}

// Under the lock.
TestOAuth2Provider::Answer TestOAuth2Provider::codeGrant(const QHash<QString, QString>& fields) {
    const PendingCode pending = m_codes.take(fields.value("code")); // a code is used once
    const QString verifier = fields.value("code_verifier");
    const QString challenge =
        QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (pending.user.isEmpty() || pending.clientId != fields.value("client_id") ||
        pending.redirectUri != fields.value("redirect_uri") ||
        (!pending.challenge.isEmpty() && challenge != pending.challenge))
        return {400, R"({"error":"invalid_grant","error_description":"Bad authorization code."})"};
    const QString refreshToken = randomText("rt-");
    const QString accessToken = randomText("at-");
    m_grants.insert(refreshToken, {accessToken, pending.user, false});
    m_issued << refreshToken << accessToken;
    const QJsonObject answer{{"access_token", accessToken},
                             {"refresh_token", refreshToken},
                             {"expires_in", 3599},
                             {"token_type", "Bearer"}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}

TestOAuth2Provider::Answer TestOAuth2Provider::defaultAnswer(const QByteArray& body) {
    const QHash<QString, QString> fields = formFields(body);
    QMutexLocker lock(&m_lock);
    if (fields.value("grant_type") == "authorization_code")
        return codeGrant(fields);
    const auto it = m_grants.constFind(fields.value("refresh_token"));
    if (fields.value("grant_type") != "refresh_token" || it == m_grants.constEnd() || it->revoked)
        return {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"};
    const QJsonObject answer{
        {"access_token", it->accessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}
