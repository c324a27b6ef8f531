#include "platform/PlatformServices.h"

#include "platform/FreedesktopNotifier.h"
#include "platform/LogindPowerEvents.h"
#include "platform/QtTrayIcon.h"
#include "platform/XdgAutostart.h"

TPlatformServices LinuxPlatformServices() {
    TPlatformServices services;
    services.Notifier = std::make_unique<TFreedesktopNotifier>();
    services.Tray = std::make_unique<TQtTrayIcon>();
    services.PowerEvents = std::make_unique<TLogindPowerEvents>();
    services.Autostart = std::make_unique<TXdgAutostart>();
    return services;
}
