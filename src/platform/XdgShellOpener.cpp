#include "platform/XdgShellOpener.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace {

// What an exit status of xdg-open means.
QString exitStatusText(int status) {
    switch (status) {
    case 1:
        return QStringLiteral("xdg-open refused its command line (exit status 1)");
    case 2:
        return QStringLiteral("the file does not exist (exit status 2)");
    case 3:
        return QStringLiteral("no application opens it (exit status 3)");
    case 4:
        return QStringLiteral("the application failed to open it (exit status 4)");
    default:
        return QStringLiteral("xdg-open failed (exit status %1)").arg(status);
    }
}

} // namespace

void TXdgShellOpener::Open(const QString& pathOrAddress, TShellVerdict verdict) {
    QString target = pathOrAddress;
    if (QDir::isAbsolutePath(pathOrAddress)) {
        target = QUrl::fromLocalFile(pathOrAddress).toString(QUrl::FullyEncoded);
    } else {
        const QUrl url(pathOrAddress, QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
            verdict(QStringLiteral("only local files and http(s) addresses are opened"));
            return;
        }
        target = url.toString(QUrl::FullyEncoded);
    }
    // Waited for without blocking: xdg-open answers once it has handed over, usually within milliseconds,
    // and its exit status says whether anything opens the file. It gets none of the program's channels: a
    // browser's chatter does not belong in qiv2-cli's output, and a pipe held open by it would keep a
    // reader of that output waiting. The application object owns it, so that one still running when the
    // program ends is ended (the application it started is not).
    QCoreApplication* app = QCoreApplication::instance();
    auto* opener = new QProcess(app && app->thread() == QThread::currentThread() ? app : nullptr);
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({target});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());

    auto pending = std::make_shared<TShellVerdict>(std::move(verdict));
    const auto deliver = [pending](const QString& failure) {
        TShellVerdict once;
        std::swap(once, *pending);
        if (once)
            once(failure);
    };
    QTimer::singleShot(FHandOverMs, opener, [deliver] { deliver(QString()); });
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, deliver](int status, QProcess::ExitStatus exit) {
                         deliver(exit == QProcess::CrashExit ? QStringLiteral("xdg-open crashed")
                                 : status == 0               ? QString()
                                                             : exitStatusText(status));
                         opener->deleteLater();
                     });
    QObject::connect(opener, &QProcess::errorOccurred, opener,
                     [opener, deliver](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         deliver("xdg-open could not be started: " + opener->errorString());
                         opener->deleteLater();
                     });
    opener->start();
}
