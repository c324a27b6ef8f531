/*
 * Passes logind's PrepareForSleep signal from the system bus to one handler. Start may be called
 * again to swap the handler without connecting twice; Stop clears the handler and disconnects.
 */
#include "platform/LogindPowerEvents.h"

#include "log/LogHelper.h"

#include <QDBusError>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

} // namespace

TLogindPowerEvents::TLogindPowerEvents(QDBusConnection bus, QObject* parent)
    : QObject(parent), FBus(std::move(bus)) {}

void TLogindPowerEvents::Start(std::function<void(bool suspending)> handler) {
    FHandler = std::move(handler);
    // Already connected: only the handler is replaced.
    if (FConnected)
        return;
    if (!FBus.isConnected()) {
        if (!FNoBusLogged)
            LogMessage(QStringLiteral("No D-Bus system bus: suspend and resume are not watched"));
        // Set so repeated Start calls without a bus log the message once.
        FNoBusLogged = true;
        return;
    }
    // With the service named, only logind itself (the owner of its name) is listened to.
    FConnected = FBus.connect(kService, kPath, kInterface, kSignal, this, SLOT(PrepareForSleep(bool)));
    if (!FConnected)
        LogMessage("Unable to watch suspend and resume: " + FBus.lastError().message(), TLogLevel::Warn);
}

void TLogindPowerEvents::Stop() {
    // Cleared first: even if disconnecting fails, a late signal reaches no handler.
    FHandler = nullptr;
    if (FConnected)
        FBus.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(PrepareForSleep(bool)));
    FConnected = false;
}

void TLogindPowerEvents::PrepareForSleep(bool start) {
    if (FHandler)
        FHandler(start);
}
