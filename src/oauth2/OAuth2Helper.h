#pragma once

#include <QByteArray>
#include <QString>

// The loopback port of Google's redirect URI; it must match the registered URI exactly.
inline constexpr int OAuth2CallbackPort = 19842;

// "Google" (1), "Yahoo" (2), "Microsoft" (3), anything else "Unknown".
QString OAuth2ProviderName(int provider);
QString OAuth2AuthorizationEndpoint(int provider);
QString OAuth2TokenEndpoint(int provider);
QString OAuth2Scope(int provider);
// The RFC 8628 device authorization endpoint; empty for providers without one.
QString OAuth2DeviceAuthorizationEndpoint(int provider);
// The IMAP host an account signed in with the provider gets.
QString OAuth2ImapHost(int provider);
// "oob" for out-of-band providers, else "http://127.0.0.1:" + port.
QString OAuth2RedirectURI(int provider, int port);
bool ProviderUsesOutOfBand(int provider);
// PKCE S256 (all three: a code injected into the loopback redirect cannot be exchanged without our verifier).
bool ProviderUsesPKCE(int provider);
// A public client (Microsoft): no client secret, neither configured nor sent.
bool ProviderIsPublicClient(int provider);
// The device code sign-in for a terminal without a browser (Microsoft).
bool ProviderAllowsDeviceCode(int provider);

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

// A text from the provider (an error code, its description) as it may be shown and logged: control
// characters (line breaks included) and bidirectional overrides become spaces or go, and at most max
// characters are kept, the cut marked with "...".
QString ProviderText(const QString& text, qsizetype max);

// Endpoints receive the client secret, codes and tokens: https only, or http on a loopback address (tests,
// local proxies). Empty when the address may be used, else the error text; what names it ("token",
// "authorization").
QString OAuth2EndpointProblem(const char* what, const QString& endpoint);

// The configured client of provider 1, 2 or 3; true only when both ID and secret are set (the ID alone for a
// public client, whose secret stays empty). Never logged.
bool GetOAuth2ClientCredentials(int provider, QString& clientId, QString& clientSecret);
// What to set for a provider whose client is not configured ("Set MicrosoftClientId in the [OAuth2] section
// of qiv2.conf"); empty when it is.
QString OAuth2ConfigurationHint(int provider);
