#pragma once

#include <QString>

// The desktop's notification service. A notification's name identifies it: a new one with the same name
// replaces the one shown before.
class IDesktopNotifier {
public:
    virtual ~IDesktopNotifier() = default;
    // Shows the notification now. Throws TQiv2Error when it cannot be handed to the service; a service
    // that refuses it later logs that itself.
    virtual void Notify(const QString& name, const QString& title, const QString& body) = 0;
};
