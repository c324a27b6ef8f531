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
    m_clock.start();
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
    const auto authorizeHandler = [this](bool microsoft) {
        return [this, microsoft](const httplib::Request& req, httplib::Response& res) {
            QHash<QString, QString> query;
            for (const auto& [name, value] : req.params)
                query.insert(QString::fromStdString(name), QString::fromStdString(value));
            if (microsoft) {
                QMutexLocker lock(&m_lock);
                m_tenants << QString::fromStdString(req.matches[1]);
            }
            std::string body, redirect;
            authorize(query, microsoft, body, redirect);
            if (!redirect.empty())
                res.set_redirect(redirect, 302);
            else
                res.set_content(body, "text/html");
        };
    };
    m_https.http().Get("/authorize", authorizeHandler(false));
    m_https.http().Get(R"(/([^/]+)/oauth2/v2\.0/authorize)", authorizeHandler(true));
    m_https.http().Post(R"(/([^/]+)/oauth2/v2\.0/token)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                            const QByteArray body = QByteArray::fromStdString(req.body);
                            {
                                QMutexLocker lock(&m_lock);
                                m_requests << body;
                                m_tenants << QString::fromStdString(req.matches[1]);
                            }
                            const Answer a = microsoftToken(formFields(body));
                            res.status = a.status;
                            res.set_content(a.body.toStdString(), a.contentType.toStdString());
                        });
    m_https.http().Post(
        R"(/([^/]+)/oauth2/v2\.0/devicecode)", [this](const httplib::Request& req, httplib::Response& res) {
            const QHash<QString, QString> fields = formFields(QByteArray::fromStdString(req.body));
            QMutexLocker lock(&m_lock);
            m_tenants << QString::fromStdString(req.matches[1]);
            m_deviceEvents << DeviceEvent{"devicecode", m_clock.elapsed()};
            if (fields.value("client_id").isEmpty() || fields.contains("client_secret")) {
                res.status = 400;
                res.set_content(R"({"error":"invalid_client"})", "application/json");
                return;
            }
            const QString deviceCode = randomText("dc-");
            m_deviceCodes.insert(deviceCode);
            m_issued << deviceCode;
            const QJsonObject answer{
                {"device_code", deviceCode},          {"user_code", kUserCode},
                {"verification_uri", url("/device")}, {"expires_in", 900},
                {"interval", m_deviceInterval},       {"message", "To sign in, use a web browser."}};
            res.set_content(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
                            "application/json");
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

QString TestOAuth2Provider::microsoftUrl(const QString& tenant, const char* endpoint) const {
    return QStringLiteral("https://127.0.0.1:%1/%2/oauth2/v2.0/%3")
        .arg(port())
        .arg(tenant, QLatin1String(endpoint));
}

void TestOAuth2Provider::authorize(const QHash<QString, QString>& query, bool requirePkce, std::string& body,
                                   std::string& redirect) {
    QMutexLocker lock(&m_lock);
    m_authorizations << query;
    const QString redirectUri = query.value("redirect_uri");
    const bool oob = redirectUri == "oob";
    if (m_consent == Consent::Ignore) {
        body = "<html><body>Sign in to continue</body></html>";
        return;
    }
    QUrlQuery answer;
    if (requirePkce &&
        (query.value("code_challenge").isEmpty() || query.value("code_challenge_method") != "S256")) {
        answer.addQueryItem("error", "invalid_request");
    } else if (m_consent == Consent::Refuse) {
        answer.addQueryItem("error", "access_denied");
    } else {
        const QString code = randomText("code-");
        m_codes.insert(code, {query.value("client_id"), redirectUri, query.value("code_challenge"), m_user});
        m_issued << code;
        if (oob) {
            body = codePage(code).toStdString();
            return;
        }
        answer.addQueryItem("code", code);
    }
    if (oob) {
        body = "<html><body>Access denied</body></html>";
        return;
    }
    answer.addQueryItem("state", m_consent == Consent::WrongState ? QString(32, '0') : query.value("state"));
    redirect = (redirectUri + "/?" + answer.toString(QUrl::FullyEncoded)).toStdString();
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

void TestOAuth2Provider::setDeviceScript(const QStringList& answers, int interval) {
    QMutexLocker lock(&m_lock);
    m_deviceScript = answers.isEmpty() ? QStringList{"grant"} : answers;
    m_deviceInterval = interval;
}

QList<TestOAuth2Provider::DeviceEvent> TestOAuth2Provider::deviceEvents() const {
    QMutexLocker lock(&m_lock);
    return m_deviceEvents;
}

QStringList TestOAuth2Provider::tenants() const {
    QMutexLocker lock(&m_lock);
    return m_tenants;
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
TestOAuth2Provider::Answer TestOAuth2Provider::tokensFor(const QString& user) {
    const QString refreshToken = randomText("rt-");
    const QString accessToken = randomText("at-");
    m_grants.insert(refreshToken, {accessToken, user, false});
    m_issued << refreshToken << accessToken;
    const QJsonObject answer{{"access_token", accessToken},
                             {"refresh_token", refreshToken},
                             {"expires_in", 3599},
                             {"token_type", "Bearer"}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}

// Under the lock. A code goes with the PKCE verifier of its challenge; a verifier for a code issued without
// one is refused as well, so that a code got without PKCE cannot be passed off in a sign-in that uses it.
TestOAuth2Provider::Answer TestOAuth2Provider::codeGrant(const QHash<QString, QString>& fields) {
    const PendingCode pending = m_codes.take(fields.value("code")); // a code is used once
    const QString verifier = fields.value("code_verifier");
    const QString challenge =
        QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const bool pkceHolds =
        pending.challenge.isEmpty() ? !fields.contains("code_verifier") : challenge == pending.challenge;
    if (pending.user.isEmpty() || pending.clientId != fields.value("client_id") ||
        pending.redirectUri != fields.value("redirect_uri") || !pkceHolds)
        return {400, R"({"error":"invalid_grant","error_description":"Bad authorization code."})"};
    return tokensFor(pending.user);
}

TestOAuth2Provider::Answer TestOAuth2Provider::microsoftToken(const QHash<QString, QString>& fields) {
    if (fields.contains("client_secret"))
        return {401, R"({"error":"invalid_client","error_description":"AADSTS700025: Client is public so )"
                     R"(neither 'client_assertion' nor 'client_secret' should be presented."})"};
    const QString grantType = fields.value("grant_type");
    QMutexLocker lock(&m_lock);
    if (grantType == "authorization_code") {
        if (!fields.contains("code_verifier"))
            return {400, R"({"error":"invalid_request","error_description":"code_verifier is required."})"};
        return codeGrant(fields);
    }
    if (grantType == "refresh_token") {
        const auto it = m_grants.find(fields.value("refresh_token"));
        if (it == m_grants.end() || it->revoked)
            return {400, R"({"error":"invalid_grant","error_description":"AADSTS70000: The refresh token )"
                         R"(has expired or was revoked.\r\nTrace ID: 1234"})"};
        // Rotation: the old refresh token is spent.
        it->revoked = true;
        return tokensFor(it->user);
    }
    if (grantType == "urn:ietf:params:oauth:grant-type:device_code") {
        if (!m_deviceCodes.contains(fields.value("device_code")))
            return {400, R"({"error":"bad_verification_code"})"};
        const QString next = m_deviceScript.size() > 1 ? m_deviceScript.takeFirst() : m_deviceScript.first();
        m_deviceEvents << DeviceEvent{next, m_clock.elapsed()};
        if (next == "grant") {
            m_deviceCodes.remove(fields.value("device_code"));
            return tokensFor(m_user);
        }
        return {400,
                QJsonDocument(QJsonObject{{"error", next}, {"error_description", "Device flow: " + next}})
                    .toJson(QJsonDocument::Compact)};
    }
    return {400, R"({"error":"unsupported_grant_type"})"};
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
