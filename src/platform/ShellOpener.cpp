#include "platform/ShellOpener.h"

#include "log/LogHelper.h"

#include <QDir>
#include <QPointer>
#include <QUrl>

void OpenWithShell(IShellOpener* shell, const QString& pathOrAddress, QObject* context,
                   TShellVerdict answered) {
    const QString place =
        QDir::isAbsolutePath(pathOrAddress)
            ? pathOrAddress
            : QUrl(pathOrAddress).toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const bool hasContext = context != nullptr;
    const QPointer<QObject> guard(context);
    TShellVerdict report = [place, hasContext, guard,
                            answered = std::move(answered)](const QString& failure) {
        if (!failure.isEmpty())
            LogMessage("OpenWithShell: the desktop could not open " + place + ": " + failure,
                       TLogLevel::Warn);
        if (answered && (!hasContext || guard))
            answered(failure);
    };
    if (shell)
        shell->Open(pathOrAddress, std::move(report));
    else
        report(QStringLiteral("no desktop opener"));
}
