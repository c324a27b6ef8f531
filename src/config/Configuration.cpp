#include "config/Configuration.h"

#include "log/LogHelper.h"

#include <QFileInfo>
#include <QMutex>
#include <QSettings>

namespace {

QMutex gConfigLock;
std::shared_ptr<const TAppConfig> gConfig;

int readInt(const QSettings& ini, const QString& key, int def) {
    bool ok = false;
    const int v = ini.value(key).toString().trimmed().toInt(&ok);
    return ok ? v : def;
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
                QStringLiteral("imap.gmail.com")};
    c.Yahoo = {QString(),
               QString(),
               QStringLiteral("https://api.login.yahoo.com/oauth2/request_auth"),
               QStringLiteral("https://api.login.yahoo.com/oauth2/get_token"),
               QStringLiteral("mail-r"),
               QStringLiteral("imap.mail.yahoo.com")};
    c.About.AppPasswordHelpUrl = QStringLiteral("https://myaccount.google.com/apppasswords");

    const QString path = GetConfigFilePath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return c;
    const QSettings ini(path, QSettings::IniFormat);
    readProvider(ini, QStringLiteral("Google"), c.Google);
    readProvider(ini, QStringLiteral("Yahoo"), c.Yahoo);
    if (ini.contains("Scrambler/Key"))
        c.Scrambler.Key = ini.value("Scrambler/Key").toString().toUtf8();
    c.Scrambler.MaskMultiplier = readInt(ini, "Scrambler/MaskMultiplier", c.Scrambler.MaskMultiplier);
    c.Scrambler.MaskAddend = readInt(ini, "Scrambler/MaskAddend", c.Scrambler.MaskAddend);
    c.ExtraCAFile = ini.value("TLS/ExtraCAFile").toString().trimmed();
    if (ini.contains("About/AppPasswordHelpUrl"))
        c.About.AppPasswordHelpUrl = ini.value("About/AppPasswordHelpUrl").toString().trimmed();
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
