#include "platform/ShellOpener.h"

#include "log/LogHelper.h"

#include <QDir>
#include <QUrl>

bool OpenWithShell(IShellOpener* shell, const QString& pathOrAddress) {
    const bool opened = shell && shell->Open(pathOrAddress);
    if (!opened) {
        const QString place =
            QDir::isAbsolutePath(pathOrAddress)
                ? pathOrAddress
                : QUrl(pathOrAddress)
                      .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        LogMessage("OpenWithShell: the desktop could not open " + place, TLogLevel::Warn);
    }
    return opened;
}
