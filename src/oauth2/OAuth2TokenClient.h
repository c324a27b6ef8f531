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
    // The answer's "error" member (cleaned as ProviderText), empty when it had none: what a caller acts on
    // (invalid_grant, authorization_pending, slow_down ...).
    QString ErrorCode;
};

// The answer of a device authorization endpoint (RFC 8628): what the user is shown and how to poll.
struct TOAuth2DeviceCode {
    QString DeviceCode;      // a secret: never shown or logged
    QString UserCode;        // printable ASCII, no blanks, at most kMaxUserCode characters
    QString VerificationUri; // an https address (http only on a loopback address)
    qint32 ExpiresIn = 0;    // seconds, 1 to kMaxDeviceExpiresIn (kDefaultDeviceExpiresIn when not given)
    qint32 Interval = 0;     // seconds between polls, 0 to kMaxDeviceInterval (kDefaultDeviceInterval)
    bool Success = false;
    QString Error;

    static constexpr qsizetype kMaxUserCode = 64;
    static constexpr qint32 kDefaultDeviceExpiresIn = 900;
    static constexpr qint32 kMaxDeviceExpiresIn = 1800;
    static constexpr qint32 kDefaultDeviceInterval = 5;
    static constexpr qint32 kMaxDeviceInterval = 60;
};

// Ordered form fields: name, value.
using TOAuth2Fields = QList<QPair<QString, QString>>;

// "name=value" pairs joined by "&", both sides form-encoded.
QString EncodeOAuth2Form(const TOAuth2Fields& fields);

// What one answer may cost: its size, and the time for the whole exchange (30 s without any byte moving).
inline constexpr qint64 kOAuth2MaxAnswerBytes = 256 * 1024;
inline constexpr int kOAuth2AnswerDeadlineMs = 60000;

// Form POST over HTTPS (TLS 1.2, verified, redirects followed, within the limits above) on the calling
// thread. Network, HTTP and JSON-syntax failures, an answer beyond the limits, and an endpoint that is not
// https (OAuth2EndpointProblem), end up in tokens.Error; a member of the wrong JSON type throws TQiv2Error.
void PostOAuth2TokenRequest(const QString& tokenEndpoint, const TOAuth2Fields& fields, TOAuth2Tokens& tokens,
                            int deadlineMs = kOAuth2AnswerDeadlineMs);
// The answer's body, decoded in the character set its content type declares, into tokens (success or
// error answer alike). The provider's error texts are cleaned (ProviderText) before they are kept or
// logged. A member of the wrong JSON type throws TQiv2Error.
void ReadOAuth2TokenAnswer(const QByteArray& body, const QByteArray& contentType, TOAuth2Tokens& tokens);
void ExchangeOAuth2AuthorizationCode(int provider, const QString& clientId, const QString& clientSecret,
                                     const QString& codeVerifier, int port, const QString& code,
                                     TOAuth2Tokens& tokens);
// Keeps the refresh token that was sent when the answer carries no new one; a new one is handed to
// NoteRotatedRefreshToken, which keeps it for the account.
void RefreshOAuth2AccessToken(int provider, const QString& clientId, const QString& clientSecret,
                              const QString& refreshToken, TOAuth2Tokens& tokens);

// The device authorization request (RFC 8628) of a provider that allows it, with its limits as above.
void RequestOAuth2DeviceCode(int provider, const QString& clientId, TOAuth2DeviceCode& device);
// Its answer: anything out of the bounds above, or an address that is not https, is a failure.
void ReadOAuth2DeviceAnswer(const QByteArray& body, const QByteArray& contentType, TOAuth2DeviceCode& device);
// One poll of the token endpoint for a device code; tokens.ErrorCode tells pending and slow_down apart.
void PollOAuth2DeviceToken(int provider, const QString& clientId, const QString& deviceCode,
                           TOAuth2Tokens& tokens);

// The form fields of each request, in the order they are sent.
TOAuth2Fields AuthorizationCodeFields(int provider, const QString& clientId, const QString& clientSecret,
                                      const QString& codeVerifier, int port, const QString& code);
TOAuth2Fields RefreshTokenFields(int provider, const QString& clientId, const QString& clientSecret,
                                 const QString& refreshToken);
TOAuth2Fields DeviceAuthorizationFields(int provider, const QString& clientId);
TOAuth2Fields DeviceTokenFields(const QString& clientId, const QString& deviceCode);
