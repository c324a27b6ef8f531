#pragma once

#include <QList>
#include <QPair>
#include <QString>

struct TOAuth2Tokens {
    QString AccessToken;
    QString RefreshToken;
    qint32 ExpiresIn = 0;
    bool Success = false;
    QString Error;
};

// Ordered form fields: name, value.
using TOAuth2Fields = QList<QPair<QString, QString>>;

// "name=value" pairs joined by "&", both sides form-encoded.
QString EncodeOAuth2Form(const TOAuth2Fields& fields);

// Form POST over HTTPS (TLS 1.2, verified, redirects followed, 30 s limits) on the calling thread. Network,
// HTTP and JSON-syntax failures, and an endpoint that is not https (OAuth2EndpointProblem), end up in
// tokens.Error; a member of the wrong JSON type throws TQiv2Error.
void PostOAuth2TokenRequest(const QString& tokenEndpoint, const TOAuth2Fields& fields, TOAuth2Tokens& tokens);
// The answer's body, decoded in the character set its content type declares, into tokens (success or
// error answer alike). A member of the wrong JSON type throws TQiv2Error.
void ReadOAuth2TokenAnswer(const QByteArray& body, const QByteArray& contentType, TOAuth2Tokens& tokens);
void ExchangeOAuth2AuthorizationCode(int provider, const QString& clientId, const QString& clientSecret,
                                     const QString& codeVerifier, int port, const QString& code,
                                     TOAuth2Tokens& tokens);
// Keeps the refresh token that was sent when the answer carries no new one.
void RefreshOAuth2AccessToken(int provider, const QString& clientId, const QString& clientSecret,
                              const QString& refreshToken, TOAuth2Tokens& tokens);

// The token fields of the two grants, in the order they are sent.
TOAuth2Fields AuthorizationCodeFields(int provider, const QString& clientId, const QString& clientSecret,
                                      const QString& codeVerifier, int port, const QString& code);
TOAuth2Fields RefreshTokenFields(int provider, const QString& clientId, const QString& clientSecret,
                                 const QString& refreshToken);
