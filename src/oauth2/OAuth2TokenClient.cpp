/*
 * Talks to the providers' token and device authorization endpoints. It builds the form fields of
 * each grant, posts them, and reads the JSON answer into TOAuth2Tokens or TOAuth2DeviceCode. Every
 * request goes through postForm, which checks the address and then runs one blocking POST in a
 * local event loop under a size limit and a deadline. postForm returns either the body or a
 * failure text. answerObject and providerError turn the body into an object or an error, and
 * provider text passes through ProviderText first. A refresh whose answer brings a different
 * refresh token reports the pair through NoteRotatedRefreshToken.
 */
#include "oauth2/OAuth2TokenClient.h"

#include "config/TlsConfiguration.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2Grants.h"
#include "oauth2/OAuth2Helper.h"
#include "storage/JsonCodec.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// Used as the transfer timeout, which restarts with each byte; the separate deadline bounds the
// whole exchange.
constexpr int kTimeLimitMs = 30000;
// An error code is a word ("invalid_grant"); a description a sentence or two (Microsoft adds trace ids).
constexpr qsizetype kMaxErrorCode = 64;
constexpr qsizetype kMaxErrorDescription = 500;
constexpr qsizetype kMaxVerificationUri = 2048;

// The answer's body in the character set it declares (UTF-8 when it names none or one we do not know).
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& param : contentType.split(';')) {
        const QByteArray p = param.trimmed();
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace('"', "");
    }
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder.decode(body);
}

// Rebuilds a status line for the log from the reply's attributes, such as "HTTP/1.1 400 Bad
// Request". Any protocol other than HTTP/2 is named HTTP/1.1.
QString statusLine(QNetworkReply* reply) {
    const QString protocol = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()
                                 ? QStringLiteral("HTTP/2")
                                 : QStringLiteral("HTTP/1.1");
    return protocol + ' ' + reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString() + ' ' +
           reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
}

} // namespace

// Keeps the fields in order: {grant_type, refresh_token}, {scope, "a b"} gives
// "grant_type=refresh_token&scope=a+b". The output is pure ASCII, which is why postForm can send
// it with toLatin1.
QString EncodeOAuth2Form(const TOAuth2Fields& fields) {
    QStringList parts;
    for (const auto& [name, value] : fields)
        parts << URLEncodeFormValue(name) + '=' + URLEncodeFormValue(value);
    return parts.join('&');
}

// The secret is left out for a public client. The verifier is sent only with PKCE and when it is
// not empty. Only Microsoft names the scope. The port must be the one used in the authorization
// URL.
TOAuth2Fields AuthorizationCodeFields(int provider, const QString& clientId, const QString& clientSecret,
                                      const QString& codeVerifier, int port, const QString& code) {
    TOAuth2Fields fields{{"grant_type", "authorization_code"}, {"client_id", clientId}};
    if (!ProviderIsPublicClient(provider))
        fields.append({"client_secret", clientSecret});
    fields.append({"code", code});
    fields.append({"redirect_uri", OAuth2RedirectURI(provider, port)});
    if (ProviderUsesPKCE(provider) && !codeVerifier.isEmpty())
        fields.append({"code_verifier", codeVerifier});
    if (provider == opMicrosoft)
        fields.append({"scope", OAuth2Scope(provider)});
    return fields;
}

TOAuth2Fields RefreshTokenFields(int provider, const QString& clientId, const QString& clientSecret,
                                 const QString& refreshToken) {
    // A public client's refresh names the scope it wants the access token for, and nothing else.
    if (ProviderIsPublicClient(provider))
        return {{"grant_type", "refresh_token"},
                {"client_id", clientId},
                {"refresh_token", refreshToken},
                {"scope", OAuth2Scope(provider)}};
    return {{"grant_type", "refresh_token"},
            {"client_id", clientId},
            {"client_secret", clientSecret},
            {"redirect_uri", OAuth2RedirectURI(provider, 0)},
            {"refresh_token", refreshToken}};
}

TOAuth2Fields DeviceAuthorizationFields(int provider, const QString& clientId) {
    return {{"client_id", clientId}, {"scope", OAuth2Scope(provider)}};
}

TOAuth2Fields DeviceTokenFields(const QString& clientId, const QString& deviceCode) {
    return {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
            {"client_id", clientId},
            {"device_code", deviceCode}};
}

namespace {

// A form POST's answer: its body and content type, or why there is none.
struct TFormAnswer {
    QByteArray Body;
    QByteArray ContentType;
    QString Failure; // "Network error: ..." or the endpoint's refusal; the answer is then empty
};

// what: how the log and the refusal name the endpoint ("token", "device authorization").
TFormAnswer postForm(const char* what, const QString& endpoint, const TOAuth2Fields& fields,
                     int deadlineMs = kOAuth2AnswerDeadlineMs) {
    const QString name = "OAuth2 " + QLatin1String(what) + " request ";
    // A refused address ends the call before any network traffic, and its text is returned without
    // the "Network error" prefix.
    if (const QString problem = OAuth2EndpointProblem(what, endpoint); !problem.isEmpty()) {
        LogMessage(name + "refused: " + problem, TLogLevel::Error);
        return {{}, {}, problem};
    }

    const QUrl url(endpoint);
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsClientConfiguration());
    // Follows a redirect only when it does not go from https to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    // The manager lives for this one request, so there is nothing to keep a connection for; a connection
    // kept open across a redirect now and then makes Qt 6.4 fail the redirected request.
    request.setRawHeader("Connection", "close");
    // Restarted by every byte that moves; the deadline below bounds the whole exchange.
    request.setTransferTimeout(kTimeLimitMs);

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.post(request, EncodeOAuth2Form(fields).toLatin1());
    // Errors are ignored only when the extra roots trust the chain for this host. Otherwise the
    // reply fails and its error string becomes the failure.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        if (ChainTrustedByExtraRoots(reply->sslConfiguration().peerCertificateChain(), reply->url().host()))
            reply->ignoreSslErrors(errors);
    });
    QString overLimit;
    // The first time the received count passes the limit, the reason is recorded and the reply
    // aborted. The isEmpty test keeps that reason from being written again.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &overLimit](qint64 received) {
        if (received > kOAuth2MaxAnswerBytes && overLimit.isEmpty()) {
            overLimit = QStringLiteral("the answer is larger than %1 bytes").arg(kOAuth2MaxAnswerBytes);
            reply->abort();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    // Aborts when the whole exchange runs too long. An earlier size reason is kept. A deadline of
    // 45000 ms gives "no whole answer within 45 s".
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, &overLimit, deadlineMs] {
        if (overLimit.isEmpty())
            overLimit = "no whole answer within " + QString::number(deadlineMs / 1000.0) + " s";
        reply->abort();
    });
    deadline.start(deadlineMs);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop runs only when the reply has not finished yet. A finished signal emitted earlier
    // would not come again, and the loop would never quit.
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    QString failure = overLimit;
    // A status of 400 or more is not a failure even when the reply reports an error, because the
    // provider's JSON error is in that body. Status 0 means no HTTP answer came at all, for
    // example a refused connection, so the error string is used.
    if (failure.isEmpty() && code < 400 && (reply->error() != QNetworkReply::NoError || code == 0))
        failure = reply->errorString();
    if (!failure.isEmpty()) {
        delete reply;
        LogMessage(name + "failed: " + failure, TLogLevel::Error);
        return {{}, {}, "Network error: " + failure};
    }
    // Providers put their JSON error object into the error answer's body.
    if (code >= 400)
        LogMessage(name + "HTTP error: " + statusLine(reply), TLogLevel::Error);
    // Reads at most the answer limit, the same bound the progress check enforces.
    TFormAnswer answer{reply->read(kOAuth2MaxAnswerBytes), reply->rawHeader("Content-Type"), {}};
    delete reply;
    return answer;
}

// The answer's JSON object; empty with error set when it is none.
QJsonObject answerObject(const QByteArray& raw, const QByteArray& contentType, const char* what,
                         QString& error) {
    const QString body = decodeBody(raw, contentType);
    if (body.isEmpty()) {
        error = "Empty response from " + QLatin1String(what) + " endpoint";
        return {};
    }
    // The text is encoded to UTF-8 again because fromJson takes UTF-8 bytes.
    const QByteArray json = body.toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isNull()) {
        // A bare string or number gets "Unexpected JSON format", the same text as an array,
        // instead of "Invalid JSON response".
        error = IsTopLevelJsonScalar(json) ? QStringLiteral("Unexpected JSON format")
                                           : QStringLiteral("Invalid JSON response");
        return {};
    }
    if (!doc.isObject()) {
        error = QStringLiteral("Unexpected JSON format");
        return {};
    }
    return doc.object();
}

// The provider's "error" and "error_description" as they may be shown: error + ": " + description. Empty
// when the answer carries no error.
QString providerError(const QJsonObject& o, QString& errorCode) {
    // The code is bounded to 64 characters and the description to 500. An empty description still
    // gives "invalid_grant: ".
    errorCode = ProviderText(ReadJsonString(o, "error"_L1, QString()), kMaxErrorCode);
    if (errorCode.isEmpty())
        return QString();
    return errorCode + ": " +
           ProviderText(ReadJsonString(o, "error_description"_L1, QString()), kMaxErrorDescription);
}

} // namespace

void PostOAuth2TokenRequest(const QString& tokenEndpoint, const TOAuth2Fields& fields, TOAuth2Tokens& tokens,
                            int deadlineMs) {
    // The result is reset first, so fields from an earlier request do not survive into this one.
    tokens = TOAuth2Tokens();
    const TFormAnswer answer = postForm("token", tokenEndpoint, fields, deadlineMs);
    if (!answer.Failure.isEmpty()) {
        tokens.Error = answer.Failure;
        return;
    }
    ReadOAuth2TokenAnswer(answer.Body, answer.ContentType, tokens);
}

void ReadOAuth2TokenAnswer(const QByteArray& raw, const QByteArray& contentType, TOAuth2Tokens& tokens) {
    const QJsonObject o = answerObject(raw, contentType, "token", tokens.Error);
    if (!tokens.Error.isEmpty())
        return;
    // ErrorCode stays filled even on failure; the device polling loop decides by it.
    if (const QString error = providerError(o, tokens.ErrorCode); !error.isEmpty()) {
        tokens.Error = error;
        LogMessage("OAuth2 error: " + tokens.Error, TLogLevel::Error);
        return;
    }
    tokens.AccessToken = ReadJsonString(o, "access_token"_L1, QString());
    tokens.RefreshToken = ReadJsonString(o, "refresh_token"_L1, QString());
    tokens.ExpiresIn = ReadJsonInteger(o, "expires_in"_L1, 0);
    // Success depends on access_token alone. A missing refresh_token stays empty, and
    // RefreshOAuth2AccessToken fills in the old one.
    tokens.Success = !tokens.AccessToken.isEmpty();
    if (tokens.Success)
        LogMessage("OAuth2 token obtained successfully (expires in " + QString::number(tokens.ExpiresIn) +
                   "s)");
    else
        tokens.Error = QStringLiteral("No access_token in response");
}

void RequestOAuth2DeviceCode(int provider, const QString& clientId, TOAuth2DeviceCode& device) {
    device = TOAuth2DeviceCode();
    LogMessage("Requesting a device code for " + OAuth2ProviderName(provider) + "...");
    const TFormAnswer answer = postForm("device authorization", OAuth2DeviceAuthorizationEndpoint(provider),
                                        DeviceAuthorizationFields(provider, clientId));
    if (!answer.Failure.isEmpty()) {
        device.Error = answer.Failure;
        return;
    }
    ReadOAuth2DeviceAnswer(answer.Body, answer.ContentType, device);
}

void ReadOAuth2DeviceAnswer(const QByteArray& raw, const QByteArray& contentType, TOAuth2DeviceCode& device) {
    const QJsonObject o = answerObject(raw, contentType, "device authorization", device.Error);
    if (!device.Error.isEmpty())
        return;
    QString code;
    if (const QString error = providerError(o, code); !error.isEmpty()) {
        device.Error = error;
        LogMessage("OAuth2 error: " + device.Error, TLogLevel::Error);
        return;
    }
    device.DeviceCode = ReadJsonString(o, "device_code"_L1, QString());
    device.UserCode = ReadJsonString(o, "user_code"_L1, QString());
    device.VerificationUri = ReadJsonString(o, "verification_uri"_L1, QString());
    // Out of bounds is what the server did not mean: its defaults, within ours.
    const qint32 expiresIn = ReadJsonInteger(o, "expires_in"_L1, 0);
    // An expires_in of 0 or less, or a missing one, takes the default; a larger value is cut to
    // the maximum. A missing interval takes the default, and a negative one too. An interval of 0
    // is kept.
    device.ExpiresIn = expiresIn > 0 ? std::min(expiresIn, TOAuth2DeviceCode::kMaxDeviceExpiresIn)
                                     : TOAuth2DeviceCode::kDefaultDeviceExpiresIn;
    const qint32 interval = ReadJsonInteger(o, "interval"_L1, TOAuth2DeviceCode::kDefaultDeviceInterval);
    device.Interval = interval >= 0 ? std::min(interval, TOAuth2DeviceCode::kMaxDeviceInterval)
                                    : TOAuth2DeviceCode::kDefaultDeviceInterval;
    // The code and the address are printed on the user's terminal: plain, bounded, and an https address.
    const bool plainCode = !device.UserCode.isEmpty() &&
                           device.UserCode.size() <= TOAuth2DeviceCode::kMaxUserCode &&
                           std::all_of(device.UserCode.begin(), device.UserCode.end(),
                                       [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
    const QUrl address(device.VerificationUri, QUrl::StrictMode);
    // Only the first problem is reported, checked in this order: device code, user code, address.
    if (device.DeviceCode.isEmpty())
        device.Error = QStringLiteral("No device_code in response");
    else if (!plainCode)
        device.Error = QStringLiteral("The user_code in the response is not a short plain code");
    else if (device.VerificationUri.size() > kMaxVerificationUri ||
             ProviderText(device.VerificationUri, kMaxVerificationUri) != device.VerificationUri ||
             !OAuth2EndpointProblem("verification", device.VerificationUri).isEmpty() ||
             device.VerificationUri.contains(u' ') || !address.userInfo().isEmpty())
        device.Error = QStringLiteral("The verification_uri in the response is not an https address");
    device.Success = device.Error.isEmpty();
    if (device.Success)
        LogMessage(QStringLiteral("OAuth2 device code obtained (valid for %1 s, polling every %2 s)")
                       .arg(device.ExpiresIn)
                       .arg(device.Interval));
    else
        LogMessage("OAuth2 device authorization failed: " + device.Error, TLogLevel::Error);
}

void PollOAuth2DeviceToken(int provider, const QString& clientId, const QString& deviceCode,
                           TOAuth2Tokens& tokens) {
    // Each poll uses postForm's default answer deadline.
    PostOAuth2TokenRequest(OAuth2TokenEndpoint(provider), DeviceTokenFields(clientId, deviceCode), tokens);
}

void ExchangeOAuth2AuthorizationCode(int provider, const QString& clientId, const QString& clientSecret,
                                     const QString& codeVerifier, int port, const QString& code,
                                     TOAuth2Tokens& tokens) {
    LogMessage(QStringLiteral("Exchanging authorization code for tokens..."));
    PostOAuth2TokenRequest(
        OAuth2TokenEndpoint(provider),
        AuthorizationCodeFields(provider, clientId, clientSecret, codeVerifier, port, code), tokens);
}

void RefreshOAuth2AccessToken(int provider, const QString& clientId, const QString& clientSecret,
                              const QString& refreshToken, TOAuth2Tokens& tokens) {
    LogMessage(QStringLiteral("Refreshing OAuth2 access token..."));
    PostOAuth2TokenRequest(OAuth2TokenEndpoint(provider),
                           RefreshTokenFields(provider, clientId, clientSecret, refreshToken), tokens);
    // An answer without a refresh token keeps the old one. A different one is reported as rotated,
    // and the same one causes nothing.
    if (tokens.Success && tokens.RefreshToken.isEmpty())
        tokens.RefreshToken = refreshToken;
    else if (tokens.Success && tokens.RefreshToken != refreshToken)
        NoteRotatedRefreshToken(provider, refreshToken, tokens.RefreshToken);
}
