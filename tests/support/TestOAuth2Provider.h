#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <functional>

#include "TestHttpsServer.h"

// A token endpoint and an RFC 7662 introspection endpoint over HTTPS on 127.0.0.1, for OAuth2 tests.
//  POST /token      the scripted answer (by default: the refresh_token grant of a known refresh token gives
//                   its access token; anything else 400 invalid_grant)
//  POST /redirect   307 to /token
//  POST /introspect {"active":true,"username":...} for an access token it issued, else {"active":false}
// Every request body sent to /token and /redirect is recorded.
class TestOAuth2Provider {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    using Responder = std::function<Answer(const QByteArray& body)>;

    TestOAuth2Provider(const QString& certPath, const QString& keyPath);

    bool start() { return m_https.start(); }
    quint16 port() const { return m_https.port(); }
    QString url(const char* path) const;

    // Refresh token -> access token, and the user the access token belongs to.
    void addGrant(const QString& refreshToken, const QString& accessToken, const QString& user);
    void revoke(const QString& refreshToken);
    // Replaces the default /token behaviour; an empty responder restores it.
    void setResponder(Responder responder);

    QList<QByteArray> tokenRequests() const;
    int introspections() const;

private:
    Answer defaultAnswer(const QByteArray& body) const;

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
    // Last: it stops, and its handlers end, before the members they use go.
    TestHttpsServer m_https;
};
