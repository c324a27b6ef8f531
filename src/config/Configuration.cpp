#include "config/Configuration.h"

#include "Version.h"
#include "log/LogHelper.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <optional>

namespace {

QMutex gConfigLock;
std::shared_ptr<const TAppConfig> gConfig;

// A value QSettings read as a list (an unquoted comma) is no text at all.
std::optional<QString> readText(const QSettings& ini, const QString& key) {
    const QVariant v = ini.value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// [Scrambler] as a whole: a bad value keeps all three built-in values, since any other mix could not read
// the files written so far either, and is reported. The key is used as its bytes, 13 of them; multiplier
// and addend only count modulo 256 in the position mask, and 0 would switch a part of it off: 1 to 255.
void readScrambler(const QSettings& ini, const QString& path, TAppConfig& c) {
    TScramblerConfig s = c.Scrambler;
    QStringList problems;
    if (ini.contains("Scrambler/Key")) {
        const std::optional<QString> key = readText(ini, "Scrambler/Key");
        const bool ascii =
            key && std::all_of(key->begin(), key->end(), [](QChar ch) { return ch.unicode() < 128; });
        if (ascii && key->size() == 13)
            s.Key = key->toLatin1();
        else
            problems << QStringLiteral("[Scrambler] Key must be 13 ASCII characters");
    }
    auto mask = [&](const char* name, int& value) {
        const QString key = "Scrambler/" + QLatin1String(name);
        if (!ini.contains(key))
            return;
        bool ok = false;
        const int v = readText(ini, key).value_or(QString()).trimmed().toInt(&ok);
        if (ok && v >= 1 && v <= 255)
            value = v;
        else
            problems << "[Scrambler] " + QLatin1String(name) + " must be a whole number from 1 to 255";
    };
    mask("MaskMultiplier", s.MaskMultiplier);
    mask("MaskAddend", s.MaskAddend);
    if (!problems.isEmpty()) {
        for (const QString& p : problems)
            c.Errors << "Configuration error in " + path + ": " + p +
                            "; the built-in scrambler values are used.";
        return;
    }
    c.Scrambler = s;
}

void readProvider(const QSettings& ini, const QString& name, TOAuth2ProviderConfig& p) {
    auto text = [&](const char* key, QString& value) {
        const QString k = "OAuth2/" + name + QLatin1String(key);
        if (ini.contains(k))
            value = ini.value(k).toString().trimmed();
    };
    text("ClientId", p.ClientId);
    text("ClientSecret", p.ClientSecret);
    text("AuthorizationEndpoint", p.AuthorizationEndpoint);
    text("TokenEndpoint", p.TokenEndpoint);
    text("Scope", p.Scope);
    text("ImapHost", p.ImapHost);
}

// A tenant goes into the path of the default endpoints: letters, digits, dots and hyphens only (the
// aliases, a tenant's id, a domain name), never a path of its own.
bool isTenantName(const QString& tenant) {
    if (tenant.isEmpty() || tenant.size() > 253)
        return false;
    return std::all_of(tenant.begin(), tenant.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
               u == '-';
    });
}

void setMicrosoftEndpoints(TAppConfig& c) {
    const QString base = "https://login.microsoftonline.com/" + c.MicrosoftTenant + "/oauth2/v2.0/";
    c.Microsoft.AuthorizationEndpoint = base + "authorize";
    c.Microsoft.TokenEndpoint = base + "token";
    c.Microsoft.DeviceAuthorizationEndpoint = base + "devicecode";
}

// A public client: no secret, the scope fixed by what the program does (IMAP, and a refresh token).
void readMicrosoft(const QSettings& ini, const QString& path, TAppConfig& c) {
    auto text = [&](const char* key, QString& value) {
        const QString k = "OAuth2/Microsoft" + QLatin1String(key);
        if (ini.contains(k))
            value = readText(ini, k).value_or(QString()).trimmed();
    };
    QString tenant = c.MicrosoftTenant;
    text("Tenant", tenant);
    if (isTenantName(tenant)) {
        c.MicrosoftTenant = tenant;
        setMicrosoftEndpoints(c);
    } else {
        c.Errors << "Configuration error in " + path +
                        ": [OAuth2] MicrosoftTenant must be common, organizations, consumers, a tenant id or "
                        "a domain name; common is used.";
    }
    text("ClientId", c.Microsoft.ClientId);
    text("AuthorizationEndpoint", c.Microsoft.AuthorizationEndpoint);
    text("TokenEndpoint", c.Microsoft.TokenEndpoint);
    text("DeviceAuthorizationEndpoint", c.Microsoft.DeviceAuthorizationEndpoint);
    text("ImapHost", c.Microsoft.ImapHost);
}

// The host goes into an https address as it is written: a host name or address and a port, nothing else.
void readUpdate(const QSettings& ini, const QString& path, TAppConfig& c) {
    const QString host = readText(ini, "Update/Host").value_or(QString()).trimmed();
    const QUrl url("https://" + host, QUrl::StrictMode);
    if (host.isEmpty() || (url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
                           url.authority() == host.toLower()))
        c.Update.Host = host;
    else
        c.Errors << "Configuration error in " + path +
                        ": [Update] Host must be a host name with an optional port; update checks are off.";
    c.Update.CertificateDomain = readText(ini, "Update/CertificateDomain").value_or(QString()).trimmed();
}

void readSecrets(const QSettings& ini, const QString& path, TAppConfig& c) {
    if (!ini.contains("Secrets/Store"))
        return;
    const QString store = readText(ini, "Secrets/Store").value_or(QString()).trimmed().toLower();
    if (store == QLatin1String("keyring"))
        c.SecretsStore = TSecretsStore::Keyring;
    else if (store != QLatin1String("file"))
        c.Errors << "Configuration error in " + path +
                        ": [Secrets] Store must be file or keyring; secrets stay in the accounts file.";
}

void readForecast(const QSettings& ini, const QString& path, TAppConfig& c) {
    if (!ini.contains("Forecast/AlertDays"))
        return;
    bool ok = false;
    const int days = readText(ini, "Forecast/AlertDays").value_or(QString()).trimmed().toInt(&ok);
    if (ok && days >= 0 && days <= 365)
        c.ForecastAlertDays = days;
    else
        c.Errors << "Configuration error in " + path +
                        ": [Forecast] AlertDays must be a whole number from 0 to 365; 7 is used.";
}

// Why the file cannot be the UTF-8 INI text it must be; empty when it can.
QString unreadableIni(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read it: " + file.errorString();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return "cannot read it: " + file.errorString();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes); // hasError() tells after the decoding
    Q_UNUSED(text);
    if (bytes.contains('\0') || utf8.hasError())
        return QStringLiteral("it is not UTF-8 text (saved as UTF-16?)");
    return QString();
}

TAppConfig loadConfig() {
    TAppConfig c;
    c.Scrambler.Key = QByteArray(kDefaultScramblerKey);
    c.Scrambler.MaskMultiplier = kDefaultMaskMultiplier;
    c.Scrambler.MaskAddend = kDefaultMaskAddend;
    c.Google = {QString(),
                QString(),
                QStringLiteral("https://accounts.google.com/o/oauth2/auth"),
                QStringLiteral("https://oauth2.googleapis.com/token"),
                QStringLiteral("https://mail.google.com/"),
                QStringLiteral("imap.gmail.com"),
                QString()};
    c.Yahoo = {QString(),
               QString(),
               QStringLiteral("https://api.login.yahoo.com/oauth2/request_auth"),
               QStringLiteral("https://api.login.yahoo.com/oauth2/get_token"),
               QStringLiteral("mail-r"),
               QStringLiteral("imap.mail.yahoo.com"),
               QString()};
    c.Microsoft.Scope = QStringLiteral("https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
    c.Microsoft.ImapHost = QStringLiteral("outlook.office365.com");
    c.MicrosoftTenant = QStringLiteral("common");
    setMicrosoftEndpoints(c);
    c.About.AppPasswordHelpUrl = QStringLiteral("https://myaccount.google.com/apppasswords");
    c.About.Copyright = QStringLiteral("Copyright (c) " QIV2_BUILD_YEAR " The Qiv2 developers");
    c.About.WebAddress = QStringLiteral("https://qiv2.example.org");

    const QString path = GetConfigFilePath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return c;
    // QSettings reads any bytes without a word: a file it cannot read, or one saved as UTF-16 (every other
    // byte 0), would look like an empty configuration, and ExtraCAFile and the rest would go unnoticed.
    if (const QString problem = unreadableIni(path); !problem.isEmpty()) {
        c.Errors << "Configuration error in " + path + ": " + problem + "; the built-in values are used.";
        return c;
    }
    const QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        c.Errors << "Configuration error in " + path +
                        ": it is not an INI file; the built-in values are used.";
        return c;
    }
    readProvider(ini, QStringLiteral("Google"), c.Google);
    readProvider(ini, QStringLiteral("Yahoo"), c.Yahoo);
    readMicrosoft(ini, path, c);
    readScrambler(ini, path, c);
    readUpdate(ini, path, c);
    readSecrets(ini, path, c);
    readForecast(ini, path, c);
    c.ExtraCAFile = ini.value("TLS/ExtraCAFile").toString().trimmed();
    for (const auto& [key, value] : {std::pair{"About/AppPasswordHelpUrl", &c.About.AppPasswordHelpUrl},
                                     std::pair{"About/Copyright", &c.About.Copyright},
                                     std::pair{"About/WebAddress", &c.About.WebAddress}}) {
        // A shown text may hold a comma the user did not quote: QSettings then reads a list.
        if (ini.contains(key))
            *value = ini.value(key).toStringList().join(QStringLiteral(", ")).trimmed();
    }
    return c;
}

} // namespace

QString GetConfigFilePath() {
    return GetDataFilePath(QStringLiteral("qiv2.conf"));
}

std::shared_ptr<const TAppConfig> AppConfig() {
    QMutexLocker lock(&gConfigLock);
    if (!gConfig)
        gConfig = std::make_shared<const TAppConfig>(loadConfig());
    return gConfig;
}

void ReloadAppConfig() {
    auto fresh = std::make_shared<const TAppConfig>(loadConfig());
    QMutexLocker lock(&gConfigLock);
    gConfig = std::move(fresh);
}
