#include "platform/PlatformServices.h"

#include "platform/FreedesktopNotifier.h"

TPlatformServices LinuxPlatformServices() {
    TPlatformServices services;
    services.Notifier = std::make_unique<TFreedesktopNotifier>();
    return services;
}
