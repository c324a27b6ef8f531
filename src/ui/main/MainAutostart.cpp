// Autostart at login: the desktop's autostart entry follows the setting at every call.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "ui/main/Main.h"

#include <QCoreApplication>

void TForm1::SyncAutostart() {
    if (!FPlatform.Autostart)
        return;
    try {
        FPlatform.Autostart->Sync(GetAutostartValueName(), QCoreApplication::applicationFilePath(),
                                  TheSettings.autoStart);
    } catch (const std::exception& e) {
        LogMessage("Windows autostart sync failed: " + ExceptionMessage(e), TLogLevel::Warn);
    }
}
