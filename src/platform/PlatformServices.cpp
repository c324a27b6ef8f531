/*
 * Fills each service of TPlatformServices with its Linux implementation: D-Bus notifications,
 * logind power events, Qt's tray icon, XDG autostart entries and the XDG shell opener.
 */
#include "platform/PlatformServices.h"

#include "platform/FreedesktopNotifier.h"
#include "platform/LogindPowerEvents.h"
#include "platform/QtTrayIcon.h"
#include "platform/XdgAutostart.h"
#include "platform/XdgShellOpener.h"

TPlatformServices LinuxPlatformServices() {
    TPlatformServices services;
    services.Notifier = std::make_unique<TFreedesktopNotifier>();
    services.Tray = std::make_unique<TQtTrayIcon>();
    services.PowerEvents = std::make_unique<TLogindPowerEvents>();
    services.Autostart = std::make_unique<TXdgAutostart>();
    services.Shell = std::make_unique<TXdgShellOpener>();
    return services;
}
