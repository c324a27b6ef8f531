#pragma once

#include "platform/DesktopNotifier.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <optional>

class QDBusPendingCallWatcher;

// org.freedesktop.Notifications on the session bus. A name is kept with the id the service gave its last
// notification, which the next one of that name passes as replaces_id. Calls are asynchronous: the
// service may live in this very process (tests), and a blocking call would then never be answered.
class TFreedesktopNotifier : public QObject, public IDesktopNotifier {
    Q_OBJECT
public:
    explicit TFreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  QObject* parent = nullptr);
    void Notify(const QString& name, const QString& title, const QString& body) override;

private slots:
    void NotificationClosed(uint id, uint reason);

private:
    struct TPending {
        QString title;
        QString body;
    };
    struct TEntry {
        uint id = 0;
        bool inFlight = false;        // a Notify call waits for its id
        std::optional<TPending> next; // sent once that id is known, so it replaces the right one
    };

    void Send(const QString& name, const TPending& notification);
    void Delivered(const QString& name, QDBusPendingCallWatcher* watcher);

    QDBusConnection FBus;
    QHash<QString, TEntry> FEntries;
};
