#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

// Values that are not user settings: built-in defaults, each overridable in qiv2.conf
// (INI) in the data folder. A missing file or key means the default.
struct TScramblerConfig {
    QByteArray Key;
    int MaskMultiplier = 0;
    int MaskAddend = 0;
};

// One OAuth2 provider: [OAuth2] <Provider>ClientId, ...ClientSecret, ...AuthorizationEndpoint,
// ...TokenEndpoint, ...Scope, ...ImapHost. No client is shipped: ID and secret are empty until configured.
// Microsoft's client is public (no secret, a fixed scope) and has MicrosoftTenant and
// MicrosoftDeviceAuthorizationEndpoint besides; its endpoints default to the tenant's.
struct TOAuth2ProviderConfig {
    QString ClientId;
    QString ClientSecret;
    QString AuthorizationEndpoint;
    QString TokenEndpoint;
    QString Scope;
    QString ImapHost;
    QString DeviceAuthorizationEndpoint; // empty: the provider has no device code sign-in
};

// [About]: links and texts the program shows.
struct TAboutConfig {
    QString AppPasswordHelpUrl; // where Gmail app passwords are made (the editor's help)
    QString Copyright;          // the about text's second line
    QString WebAddress;         // the about text's third line
};

// [Update]: where the program asks for its latest version. No host: no update check at all.
struct TUpdateConfig {
    QString Host;              // a host name, with an optional ":port"
    QString CertificateDomain; // the name the server's certificate is issued to, when it is not Host
};

// [Secrets] Store: where passwords, refresh tokens and the reveal-protection password are kept.
enum class TSecretsStore { File, Keyring };

struct TAppConfig {
    TScramblerConfig Scrambler;
    QString ExtraCAFile; // [TLS] ExtraCAFile: further trusted roots (PEM)
    TOAuth2ProviderConfig Google;
    TOAuth2ProviderConfig Yahoo;
    TOAuth2ProviderConfig Microsoft;
    QString MicrosoftTenant; // common, organizations, consumers or a tenant's id or domain
    TAboutConfig About;
    TUpdateConfig Update;
    TSecretsStore SecretsStore = TSecretsStore::File;
    // [Forecast] AlertDays: warn when an account is forecast to be full within this many days; 0 is off.
    int ForecastAlertDays = 7;
    // Values that were refused (the built-in ones stand instead), one sentence each. The programs say so
    // once at start.
    QStringList Errors;
};

// Built-in scrambler values. Files written with one set can only be read with the same set,
// so these never change.
inline constexpr char kDefaultScramblerKey[] = "q1V2#Sc4mbl3r";
inline constexpr int kDefaultMaskMultiplier = 17;
inline constexpr int kDefaultMaskAddend = 91;

QString GetConfigFilePath();

// Read once on first use; thread-safe and cheap to call.
std::shared_ptr<const TAppConfig> AppConfig();
// Reads qiv2.conf again (start-up after the data folder moved, tests).
void ReloadAppConfig();
