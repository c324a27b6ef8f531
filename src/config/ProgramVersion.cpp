#include "config/ProgramVersion.h"

#include "Version.h"
#include "config/Configuration.h"

QString FormatVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t release, std::uint16_t build) {
    QString text = QString::number(major) + '.' + QString::number(minor) + '.' + QString::number(release);
    if (build != 0)
        text += '.' + QString::number(build);
    return text;
}

QString GetVersionString() {
    return FormatVersion(QIV2_VERSION_MAJOR, QIV2_VERSION_MINOR, QIV2_VERSION_PATCH, QIV2_VERSION_BUILD);
}

QString AboutText(const QString& version) {
    const auto config = AppConfig();
    return "Qiv2 v" + version + "\r\n" + config->About.Copyright + "\r\n" + config->About.WebAddress;
}
