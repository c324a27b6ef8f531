#pragma once

#include "platform/DesktopNotifier.h"

#include <memory>

// The operating-system services the desktop program uses, each behind its own interface so tests can
// put fakes in their place and another system can bring its own.
struct TPlatformServices {
    std::unique_ptr<IDesktopNotifier> Notifier;
};

TPlatformServices LinuxPlatformServices();
