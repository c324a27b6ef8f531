#pragma once

#include <QMutex>
#include <QObject>
#include <QStringList>

// The tray host's side of the StatusNotifierItem protocol, as a panel offers it on the session bus. What it
// has seen may be read from another thread than the one serving it.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registrations)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    // The items registered, in order, repeats included.
    QStringList registrations() const {
        QMutexLocker locked(&FLock);
        return FRegistrations;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        QMutexLocker locked(&FLock);
        FRegistrations << service;
    }
    void RegisterStatusNotifierHost(const QString& /*service*/) {}

private:
    mutable QMutex FLock;
    QStringList FRegistrations;
};
