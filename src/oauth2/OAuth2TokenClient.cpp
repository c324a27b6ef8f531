#include "oauth2/OAuth2TokenClient.h"

#include "config/TlsConfiguration.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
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

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kTimeLimitMs = 30000;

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

QString statusLine(QNetworkReply* reply) {
    const QString protocol = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()
                                 ? QStringLiteral("HTTP/2")
                                 : QStringLiteral("HTTP/1.1");
    return protocol + ' ' + reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString() + ' ' +
           reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
}

} // namespace

QString EncodeOAuth2Form(const TOAuth2Fields& fields) {
    QStringList parts;
    for (const auto& [name, value] : fields)
        parts << URLEncodeFormValue(name) + '=' + URLEncodeFormValue(value);
    return parts.join('&');
}

TOAuth2Fields AuthorizationCodeFields(int provider, const QString& clientId, const QString& clientSecret,
                                      const QString& codeVerifier, int port, const QString& code) {
    TOAuth2Fields fields{{"grant_type", "authorization_code"},
                         {"client_id", clientId},
                         {"client_secret", clientSecret},
                         {"code", code},
                         {"redirect_uri", OAuth2RedirectURI(provider, port)}};
    if (provider == opYahoo && !codeVerifier.isEmpty())
        fields.append({"code_verifier", codeVerifier});
    return fields;
}

TOAuth2Fields RefreshTokenFields(int provider, const QString& clientId, const QString& clientSecret,
                                 const QString& refreshToken) {
    return {{"grant_type", "refresh_token"},
            {"client_id", clientId},
            {"client_secret", clientSecret},
            {"redirect_uri", OAuth2RedirectURI(provider, 0)},
            {"refresh_token", refreshToken}};
}

void PostOAuth2TokenRequest(const QString& tokenEndpoint, const TOAuth2Fields& fields,
                            TOAuth2Tokens& tokens) {
    tokens = TOAuth2Tokens();
    if (const QString problem = OAuth2EndpointProblem("token", tokenEndpoint); !problem.isEmpty()) {
        tokens.Error = problem;
        LogMessage("OAuth2 token request refused: " + problem, TLogLevel::Error);
        return;
    }

    const QUrl url(tokenEndpoint);
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsClientConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    // The manager lives for this one request, so there is nothing to keep a connection for; a connection
    // kept open across a redirect now and then makes Qt 6.4 fail the redirected request.
    request.setRawHeader("Connection", "close");
    request.setTransferTimeout(kTimeLimitMs);

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.post(request, EncodeOAuth2Form(fields).toLatin1());
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        if (ChainTrustedByExtraRoots(reply->sslConfiguration().peerCertificateChain(), reply->url().host()))
            reply->ignoreSslErrors(errors);
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    const QByteArray raw = reply->readAll();
    if (code >= 400) {
        // Providers put their JSON error object into the error answer's body.
        LogMessage("OAuth2 token request HTTP error: " + statusLine(reply), TLogLevel::Error);
    } else if (reply->error() != QNetworkReply::NoError || code == 0) {
        const QString message = reply->errorString();
        delete reply;
        tokens.Error = "Network error: " + message;
        LogMessage("OAuth2 token request failed: " + message, TLogLevel::Error);
        return;
    }
    const QByteArray contentType = reply->rawHeader("Content-Type");
    delete reply;
    ReadOAuth2TokenAnswer(raw, contentType, tokens);
}

void ReadOAuth2TokenAnswer(const QByteArray& raw, const QByteArray& contentType, TOAuth2Tokens& tokens) {
    const QString body = decodeBody(raw, contentType);
    if (body.isEmpty()) {
        tokens.Error = QStringLiteral("Empty response from token endpoint");
        return;
    }
    const QByteArray json = body.toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isNull()) {
        tokens.Error = IsTopLevelJsonScalar(json) ? QStringLiteral("Unexpected JSON format")
                                                  : QStringLiteral("Invalid JSON response");
        return;
    }
    if (!doc.isObject()) {
        tokens.Error = QStringLiteral("Unexpected JSON format");
        return;
    }
    const QJsonObject o = doc.object();
    const QString error = ReadJsonString(o, "error"_L1, QString());
    if (!error.isEmpty()) {
        tokens.Error = error + ": " + ReadJsonString(o, "error_description"_L1, QString());
        LogMessage("OAuth2 error: " + tokens.Error, TLogLevel::Error);
        return;
    }
    tokens.AccessToken = ReadJsonString(o, "access_token"_L1, QString());
    tokens.RefreshToken = ReadJsonString(o, "refresh_token"_L1, QString());
    tokens.ExpiresIn = ReadJsonInteger(o, "expires_in"_L1, 0);
    tokens.Success = !tokens.AccessToken.isEmpty();
    if (tokens.Success)
        LogMessage("OAuth2 token obtained successfully (expires in " + QString::number(tokens.ExpiresIn) +
                   "s)");
    else
        tokens.Error = QStringLiteral("No access_token in response");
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
    if (tokens.Success && tokens.RefreshToken.isEmpty())
        tokens.RefreshToken = refreshToken;
}
