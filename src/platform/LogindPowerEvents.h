#pragma once

#include "platform/PowerEvents.h"

#include <QDBusConnection>
#include <QObject>

// logind's PrepareForSleep(bool) on the system bus. Without a system bus there are no events; that is
// logged once at INFO and nothing else changes.
class TLogindPowerEvents : public QObject, public IPowerEvents {
    Q_OBJECT
public:
    explicit TLogindPowerEvents(QDBusConnection bus = QDBusConnection::systemBus(),
                                QObject* parent = nullptr);
    void Start(std::function<void(bool suspending)> handler) override;
    void Stop() override;

private slots:
    void PrepareForSleep(bool start);

private:
    QDBusConnection FBus;
    std::function<void(bool)> FHandler;
    bool FConnected = false;
    bool FNoBusLogged = false;
};
