#include "platform/XdgShellOpener.h"

#include <QDir>
#include <QProcess>
#include <QUrl>

bool TXdgShellOpener::Open(const QString& pathOrAddress) {
    QString target = pathOrAddress;
    if (QDir::isAbsolutePath(pathOrAddress)) {
        target = QUrl::fromLocalFile(pathOrAddress).toString(QUrl::FullyEncoded);
    } else {
        const QUrl url(pathOrAddress, QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
            return false;
        target = url.toString(QUrl::FullyEncoded);
    }
    // Detached: a viewer may stay open long after, and the program must not wait for it.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {target});
}
