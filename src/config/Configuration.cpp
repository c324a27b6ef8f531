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

TAppConfig loadConfig() {
    TAppConfig c;
    c.Scrambler.Key = QByteArray(kDefaultScramblerKey);
    c.Scrambler.MaskMultiplier = kDefaultMaskMultiplier;
    c.Scrambler.MaskAddend = kDefaultMaskAddend;

    const QString path = GetConfigFilePath();
    if (!QFileInfo::exists(path))
        return c;
    const QSettings ini(path, QSettings::IniFormat);
    if (ini.contains("Scrambler/Key"))
        c.Scrambler.Key = ini.value("Scrambler/Key").toString().toUtf8();
    c.Scrambler.MaskMultiplier = readInt(ini, "Scrambler/MaskMultiplier", c.Scrambler.MaskMultiplier);
    c.Scrambler.MaskAddend = readInt(ini, "Scrambler/MaskAddend", c.Scrambler.MaskAddend);
    c.ExtraCAFile = ini.value("TLS/ExtraCAFile").toString().trimmed();
    return c;
}

} // namespace

QString GetConfigFilePath() {
    return GetDataFolder() + "/qiv2.conf";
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
