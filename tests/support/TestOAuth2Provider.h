#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "TestHttpsServer.h"

// An authorization endpoint, a token endpoint and an RFC 7662 introspection endpoint over HTTPS on
// 127.0.0.1, for OAuth2 tests.
//  GET  /authorize  the consent page, answered as the person at the browser would (setConsent): a code for
//                   the signing-in user, sent by a 302 to a loopback redirect_uri with the state, or shown on
//                   a page for "oob"; a refusal redirects with error=access_denied (or shows no code)
//  POST /token      the scripted answer (by default: the authorization_code grant of a code it issued, for
//                   the same client and redirect_uri and with the PKCE verifier of its challenge (a verifier
//                   for a code issued without a challenge is refused too), gives a new refresh and access
//                   token; the refresh_token grant of a known refresh token gives its access token; anything
//                   else 400 invalid_grant)
//  POST /redirect   307 to /token
//  POST /introspect {"active":true,"username":...} for an access token it issued, else {"active":false}
// And Microsoft's shape under /TENANT/oauth2/v2.0/ (microsoftUrl): a public client (a client_secret is
// refused with invalid_client), PKCE S256 required at authorize, refresh tokens that rotate (each refresh
// gives a new refresh and access token and revokes the old refresh token), and a device authorization
// endpoint whose polls are answered from a script (setDeviceScript).
//  GET  authorize   as /authorize, refusing a request without code_challenge_method=S256 (invalid_request)
//  POST token       as /token with the rules above, and grant_type=urn:...:device_code
//  POST devicecode  a device code, user code "WDJB-MJHT", verification_uri /device, the interval set
// Every request body sent to a token endpoint and /redirect is recorded.
class TestOAuth2Provider {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    using Responder = std::function<Answer(const QByteArray& body)>;

    TestOAuth2Provider(const QString& certPath, const QString& keyPath);

    enum class Consent {
        Allow,      // a code, redirected with the request's state
        Refuse,     // error=access_denied
        WrongState, // a code, redirected with another state (as a forged redirect would)
        Ignore      // the page stays open: no redirect, no code
    };

    bool start() { return m_https.start(); }
    quint16 port() const { return m_https.port(); }
    QString url(const char* path) const;
    // The address of one of Microsoft's endpoints ("authorize", "token", "devicecode") for this tenant.
    QString microsoftUrl(const QString& tenant, const char* endpoint) const;

    // What a device code poll is answered with, one after another: "authorization_pending", "slow_down",
    // "access_denied", "expired_token" (400 with that error), or "grant" (tokens for the signing-in user).
    // The last one stays once the script is used up.
    void setDeviceScript(const QStringList& answers, int interval = 0);
    // What the device endpoints saw, in order: "devicecode" and then each poll's answer ("pending" ...),
    // with the time it came (ms since the provider started).
    struct DeviceEvent {
        QString what;
        qint64 atMs = 0;
    };
    QList<DeviceEvent> deviceEvents() const;
    // The tenants named in the paths of Microsoft's endpoints, in order.
    QStringList tenants() const;
    static constexpr char kUserCode[] = "WDJB-MJHT";

    // Refresh token -> access token, and the user the access token belongs to.
    void addGrant(const QString& refreshToken, const QString& accessToken, const QString& user);
    void revoke(const QString& refreshToken);
    // Replaces the default /token behaviour; an empty responder restores it.
    void setResponder(Responder responder);
    void setConsent(Consent consent);
    // The user whose grant a consent gives.
    void setSigningInUser(const QString& user);
    // Each /token request is answered only after this long.
    void setTokenDelayMs(int ms);

    // The queries /authorize received, decoded.
    QList<QHash<QString, QString>> authorizationRequests() const;
    // Codes, refresh and access tokens issued through /authorize and its grant.
    QStringList issued() const;
    QString lastCode() const;
    // The page /authorize shows for "oob", holding the code.
    static QByteArray codePage(const QString& code);

    QList<QByteArray> tokenRequests() const;
    int introspections() const;

private:
    Answer defaultAnswer(const QByteArray& body);
    Answer codeGrant(const QHash<QString, QString>& fields);
    Answer microsoftToken(const QHash<QString, QString>& fields);
    Answer tokensFor(const QString& user); // under the lock
    void authorize(const QHash<QString, QString>& query, bool requirePkce, std::string& body,
                   std::string& redirect);

    mutable QMutex m_lock;
    Responder m_responder;
    QList<QByteArray> m_requests;
    int m_introspections = 0;
    struct Grant {
        QString accessToken;
        QString user;
        bool revoked = false;
    };
    QHash<QString, Grant> m_grants; // by refresh token
    struct PendingCode {
        QString clientId;
        QString redirectUri;
        QString challenge;
        QString user;
    };
    QHash<QString, PendingCode> m_codes; // issued, not yet exchanged
    Consent m_consent = Consent::Allow;
    QString m_user = QStringLiteral("alice");
    int m_tokenDelayMs = 0;
    QList<QHash<QString, QString>> m_authorizations;
    QStringList m_issued;
    QStringList m_deviceScript{QStringLiteral("grant")};
    int m_deviceInterval = 0;
    QSet<QString> m_deviceCodes;
    QList<DeviceEvent> m_deviceEvents;
    QStringList m_tenants;
    QElapsedTimer m_clock;
    // Last: it stops, and its handlers end, before the members they use go.
    TestHttpsServer m_https;
};
