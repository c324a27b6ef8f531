/*
 * Answers the per-provider questions of the OAuth2 sign-in: the endpoints, scope and IMAP host
 * come from the application configuration, and fixed rules say which flows a provider uses. It
 * also reads the client credentials and, when they are incomplete, builds a hint that names the
 * missing keys. It makes the random state, nonce and PKCE verifier, derives the S256 challenge,
 * percent-encodes query and form values, and assembles the authorization URL from these. Every
 * endpoint address must pass OAuth2EndpointProblem before it is used. ProviderText bounds and
 * cleans provider text before it is shown or logged.
 */
#include "oauth2/OAuth2Helper.h"

#include "config/Configuration.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cstring>

namespace {

// The configuration of provider 1, 2 or 3; nullptr for any other number.
const TOAuth2ProviderConfig* providerConfig(const TAppConfig& config, int provider) {
    switch (provider) {
    case opGoogle:
        return &config.Google;
    case opYahoo:
        return &config.Yahoo;
    case opMicrosoft:
        return &config.Microsoft;
    default:
        return nullptr;
    }
}

// Reads one string member of the provider's configuration through a pointer-to-member, so all the
// endpoint getters below share one lookup. An unknown provider gives an empty string instead of
// failing. The result of AppConfig is held in a local for the whole read because the provider
// pointer points into it.
QString configured(int provider, QString TOAuth2ProviderConfig::*field) {
    const auto config = AppConfig();
    const TOAuth2ProviderConfig* p = providerConfig(*config, provider);
    return p ? p->*field : QString();
}

// Id128 gives the 32 hex digits with no braces or dashes, upper-cased here.
QString guidHex() {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// Percent-encodes every UTF-8 byte except the kept ASCII characters; a space becomes "+".
QString percentEncode(const QString& value, const char* kept) {
    // Works on UTF-8 bytes, so a non-ASCII character becomes several escapes: "é" (bytes C3 A9)
    // becomes "%C3%A9". The c test before strchr matters: strchr finds the terminator for a zero
    // byte, so without it NUL would be kept instead of becoming "%00".
    static constexpr char hex[] = "0123456789ABCDEF";
    QString out;
    for (const char ch : value.toUtf8()) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c && strchr(kept, c)))
            out += QLatin1Char(ch);
        else if (c == ' ')
            out += QLatin1Char('+');
        else {
            // High nibble, then low nibble: 0xC3 >> 4 = 12 gives 'C', and 0xC3 & 0xF = 3 gives
            // '3'.
            const char escaped[] = {'%', hex[c >> 4], hex[c & 0xF]};
            out += QLatin1String(escaped, 3);
        }
    }
    return out;
}

} // namespace

QString OAuth2ProviderName(int provider) {
    switch (provider) {
    case opGoogle:
        return QStringLiteral("Google");
    case opYahoo:
        return QStringLiteral("Yahoo");
    case opMicrosoft:
        return QStringLiteral("Microsoft");
    default:
        return QStringLiteral("Unknown");
    }
}

QString OAuth2AuthorizationEndpoint(int provider) {
    return configured(provider, &TOAuth2ProviderConfig::AuthorizationEndpoint);
}

QString OAuth2TokenEndpoint(int provider) {
    return configured(provider, &TOAuth2ProviderConfig::TokenEndpoint);
}

QString OAuth2Scope(int provider) {
    return configured(provider, &TOAuth2ProviderConfig::Scope);
}

QString OAuth2DeviceAuthorizationEndpoint(int provider) {
    return configured(provider, &TOAuth2ProviderConfig::DeviceAuthorizationEndpoint);
}

QString OAuth2ImapHost(int provider) {
    return configured(provider, &TOAuth2ProviderConfig::ImapHost);
}

// Only Yahoo is out-of-band; RunOAuth2SignIn then takes a pasted code and starts no loopback
// server.
bool ProviderUsesOutOfBand(int provider) {
    return provider == opYahoo;
}

bool ProviderUsesPKCE(int provider) {
    return provider == opGoogle || provider == opYahoo || provider == opMicrosoft;
}

bool ProviderIsPublicClient(int provider) {
    return provider == opMicrosoft;
}

bool ProviderAllowsDeviceCode(int provider) {
    return provider == opMicrosoft;
}

QString OAuth2RedirectURI(int provider, int port) {
    if (ProviderUsesOutOfBand(provider))
        return QStringLiteral("oob");
    return QStringLiteral("http://127.0.0.1:") + QString::number(port);
}

QString NewOAuth2State() {
    return guidHex();
}

QString NewOAuth2Nonce() {
    return guidHex();
}

// Two GUIDs give 64 hex characters. All of them are unreserved, and the length lies within the 43
// to 128 that a PKCE verifier may have.
QString NewPKCECodeVerifier() {
    const QString first = guidHex();
    return first + guidHex();
}

// Turns standard base64 into the URL-safe alphabet and drops the padding. A 32-byte SHA-256 digest
// gives 44 base64 characters ending in one '=', so 43 remain here.
QString Base64UrlEncode(const QByteArray& bytes) {
    QString text = QString::fromLatin1(bytes.toBase64());
    text.replace(QLatin1Char('+'), QLatin1Char('-'));
    text.replace(QLatin1Char('/'), QLatin1Char('_'));
    text.remove(QLatin1Char('='));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

QString PKCECodeChallengeS256(const QString& verifier) {
    return Base64UrlEncode(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString URLEncodeQueryValue(const QString& value) {
    return percentEncode(value, "!$'()*-.@_");
}

// Form values keep a narrower set than query values: '@' becomes "%40" here but stays as it is in
// a query value.
QString URLEncodeFormValue(const QString& value) {
    return percentEncode(value, "*-._");
}

// The parts are appended in a fixed order: client, redirect, response type, scope, state, then the
// provider extras and the PKCE pair.
QString BuildOAuth2AuthorizationURL(int provider, const QString& clientId, int port,
                                    const QString& codeChallenge, const QString& nonce,
                                    const QString& state) {
    Q_UNUSED(nonce); // never part of the URL
    QString url = OAuth2AuthorizationEndpoint(provider);
    // The endpoint is checked before anything is appended, so a refused address throws before any
    // part of the URL is built.
    if (const QString problem = OAuth2EndpointProblem("authorization", url); !problem.isEmpty())
        throw TQiv2Error(problem);
    url += "?client_id=" + URLEncodeQueryValue(clientId);
    url += "&redirect_uri=" + URLEncodeQueryValue(OAuth2RedirectURI(provider, port));
    url += QStringLiteral("&response_type=code");
    url += "&scope=" + URLEncodeQueryValue(OAuth2Scope(provider));
    url += "&state=" + state;
    if (provider == opGoogle)
        url += QStringLiteral("&access_type=offline&prompt=consent");
    if (provider == opYahoo)
        url += QStringLiteral("&language=en-us");
    // The challenge pair is added only when the caller made a challenge; an empty one leaves the
    // URL without PKCE.
    if (ProviderUsesPKCE(provider) && !codeChallenge.isEmpty())
        url += "&code_challenge=" + URLEncodeQueryValue(codeChallenge) + "&code_challenge_method=S256";
    return url;
}

// Builds the result one character at a time. Tab, CR and LF become a single space, and a run of
// them collapses because no space is added right after another. Other C0 and C1 controls and the
// bidi embedding, override and isolate characters are dropped. Once the kept text is longer than
// max, it is cut to max, a trailing high surrogate is removed so no half pair remains, and the
// rest is trimmed and marked. Example with max 5 and "ab\r\ncdefg": "ab cd" is size 5, "ab cde" is
// 6, so it is cut back and returned as "ab cd...".
QString ProviderText(const QString& text, qsizetype max) {
    QString out;
    out.reserve(std::min(text.size(), max + 3));
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\t' || u == u'\r' || u == u'\n') {
            if (!out.endsWith(u' '))
                out += u' ';
        } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) ||
                   (u >= 0x2066 && u <= 0x2069)) {
            continue;
        } else {
            out += c;
        }
        if (out.size() > max) {
            out.truncate(max);
            if (out.back().isHighSurrogate())
                out.chop(1);
            return out.trimmed() + QStringLiteral("...");
        }
    }
    return out.trimmed();
}

QString OAuth2EndpointProblem(const char* what, const QString& endpoint) {
    const QUrl url(endpoint, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        if (url.scheme() == QLatin1String("https"))
            return QString();
        if (url.scheme() == QLatin1String("http") && QHostAddress(url.host()).isLoopback())
            return QString();
    }
    return "The OAuth2 " + QLatin1String(what) + " endpoint must be an https address, not \"" +
           url.toDisplayString(QUrl::RemoveUserInfo) + "\" (see qiv2.conf).";
}

// Both outputs are cleared first, so a false return never leaves older values behind. The ID is
// still filled on a false return, and OAuth2ConfigurationHint relies on that to tell which key is
// missing.
bool GetOAuth2ClientCredentials(int provider, QString& clientId, QString& clientSecret) {
    clientId.clear();
    clientSecret.clear();
    const auto config = AppConfig();
    const TOAuth2ProviderConfig* p = providerConfig(*config, provider);
    if (!p)
        return false;
    clientId = p->ClientId;
    if (ProviderIsPublicClient(provider))
        return !clientId.isEmpty();
    clientSecret = p->ClientSecret;
    return !clientId.isEmpty() && !clientSecret.isEmpty();
}

// Google with an ID but no secret gives "Set GoogleClientSecret in the [OAuth2] section of
// qiv2.conf". An unknown provider gives both keys under the name "Unknown", joined by " and ".
QString OAuth2ConfigurationHint(int provider) {
    QString id, secret;
    if (GetOAuth2ClientCredentials(provider, id, secret))
        return QString();
    const QString name = OAuth2ProviderName(provider);
    QStringList keys;
    if (id.isEmpty())
        keys << name + "ClientId";
    if (!ProviderIsPublicClient(provider) && secret.isEmpty())
        keys << name + "ClientSecret";
    return "Set " + keys.join(QStringLiteral(" and ")) + " in the [OAuth2] section of qiv2.conf";
}
