#pragma once

#include <QByteArray>
#include <QString>

// The loopback port of Google's redirect URI; it must match the registered URI exactly.
inline constexpr int OAuth2CallbackPort = 19842;

// "Google" (1), "Yahoo" (2), anything else "Unknown".
QString OAuth2ProviderName(int provider);
QString OAuth2AuthorizationEndpoint(int provider);
QString OAuth2TokenEndpoint(int provider);
QString OAuth2Scope(int provider);
// "oob" for out-of-band providers, else "http://127.0.0.1:" + port.
QString OAuth2RedirectURI(int provider, int port);
bool ProviderUsesOutOfBand(int provider);
bool ProviderUsesPKCE(int provider);

// 32 upper-case hexadecimal digits from a random version-4 GUID.
QString NewOAuth2State();
QString NewOAuth2Nonce();
// 64 hexadecimal digits: two GUIDs, the first-made first.
QString NewPKCECodeVerifier();
QString PKCECodeChallengeS256(const QString& verifier);
QString Base64UrlEncode(const QByteArray& bytes);

// Keeps A-Z a-z 0-9 ! $ ' ( ) * - . @ _; a space becomes "+"; the rest %XX per UTF-8 byte.
QString URLEncodeQueryValue(const QString& value);
// The same for form bodies, which keep only A-Z a-z 0-9 * - . _.
QString URLEncodeFormValue(const QString& value);
// Throws TQiv2Error when the provider's authorization endpoint is refused (OAuth2EndpointProblem).
QString BuildOAuth2AuthorizationURL(int provider, const QString& clientId, int port,
                                    const QString& codeChallenge, const QString& nonce, const QString& state);

// Endpoints receive the client secret, codes and tokens: https only, or http on a loopback address (tests,
// local proxies). Empty when the address may be used, else the error text; what names it ("token",
// "authorization").
QString OAuth2EndpointProblem(const char* what, const QString& endpoint);

// The configured client of provider 1 or 2; true only when both ID and secret are set. Never logged.
bool GetOAuth2ClientCredentials(int provider, QString& clientId, QString& clientSecret);
