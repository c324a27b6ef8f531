#pragma once

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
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

// An entry of an item's com.canonical.dbusmenu menu, as a panel reads it.
struct MenuEntry {
    int id;
    QString label;
};

// One layout node (ia{sv}av) and its children, depth first. Every structure and array opened is closed:
// the reader of an argument left open keeps its allocations for ever.
inline void readMenuLayout(const QDBusArgument& node, QList<MenuEntry>& entries) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (properties.contains("label"))
        entries.append({id, properties.value("label").toString()});
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readMenuLayout(qvariant_cast<QDBusArgument>(child.variant()), entries);
    }
    node.endArray();
    node.endStructure();
}
