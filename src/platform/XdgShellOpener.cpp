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
    // Detached: a viewer may stay open long after, and the program must not wait for it. It gets none of
    // the program's channels: a browser's chatter does not belong in qiv2-cli's output, and a pipe held
    // open by it would keep a reader of that output waiting.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({target});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    return opener.startDetached();
}
