/*
 * Derives the autostart entry's name from an executable's file name, falling back to "qiv2" when
 * no base name remains.
 */
#include "platform/Autostart.h"

#include "log/LogHelper.h"

#include <QFileInfo>

QString AutostartValueNameFor(const QString& exeFileName) {
    // completeBaseName drops only the last suffix: "tool.x.bin" gives "tool.x".
    const QString name = QFileInfo(exeFileName).completeBaseName();
    return name.isEmpty() ? QStringLiteral("qiv2") : name;
}

QString GetAutostartValueName() {
    return AutostartValueNameFor(GetExeFileName());
}
