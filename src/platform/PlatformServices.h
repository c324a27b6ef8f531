#pragma once

#include "platform/Autostart.h"
#include "platform/DesktopNotifier.h"
#include "platform/PowerEvents.h"
#include "platform/ShellOpener.h"
#include "platform/TrayIcon.h"

#include <memory>

// The operating-system services the desktop program uses, each behind its own interface so tests can
// put fakes in their place and another system can bring its own. A service left empty is one the
// system does not have.
struct TPlatformServices {
    std::unique_ptr<IDesktopNotifier> Notifier;
    std::unique_ptr<ITrayIcon> Tray;
    std::unique_ptr<IPowerEvents> PowerEvents;
    std::unique_ptr<IAutostartEntry> Autostart;
    std::unique_ptr<IShellOpener> Shell;
};

// Needs the QApplication.
TPlatformServices LinuxPlatformServices();
