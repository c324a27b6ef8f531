/*
 * Shows desktop notifications through org.freedesktop.Notifications without blocking, keeping for
 * each name the id the service returned so the next notification of that name replaces it. While a
 * call for a name still waits for its id, later Notify calls only overwrite one queued
 * notification, which Delivered sends once the id is known. NotificationClosed forgets entries
 * whose notification the service closed, so the next one of that name starts fresh.
 */
#include "platform/FreedesktopNotifier.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

TFreedesktopNotifier::TFreedesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), FBus(std::move(bus)) {
    // Without a bus no close signal is watched; Notify then throws.
    if (FBus.isConnected())
        FBus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(NotificationClosed(uint, uint)));
}

void TFreedesktopNotifier::Notify(const QString& name, const QString& title, const QString& body) {
    if (!FBus.isConnected())
        throw TQiv2Error(QStringLiteral("no D-Bus session bus"));
    // A new name gets an entry with id 0, which the service treats as a new notification rather
    // than a replacement.
    TEntry& entry = FEntries[name];
    // Only the latest text waits: three calls during one flight send the first and the third.
    if (entry.inFlight) {
        entry.next = TPending{title, body};
        return;
    }
    Send(name, TPending{title, body});
}

void TFreedesktopNotifier::Send(const QString& name, const TPending& notification) {
    TEntry& entry = FEntries[name];
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("qiv2"));
    // Arguments in the order of Notify: app name, replaces_id, icon, summary, body, actions,
    // hints, and an expire timeout of -1 that leaves the duration to the server.
    call << QStringLiteral("Qiv2") << entry.id << QStringLiteral("dialog-warning") << notification.title
         << notification.body << QStringList() << hints << qint32(-1);
    entry.inFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, name](QDBusPendingCallWatcher* w) { Delivered(name, w); });
}

void TFreedesktopNotifier::Delivered(const QString& name, QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    const QDBusPendingReply<uint> reply = *watcher;
    TEntry& entry = FEntries[name];
    entry.inFlight = false;
    if (reply.isError()) {
        LogMessage("Error sending notification: " + reply.error().message(), TLogLevel::Error);
        // After a failed call the id is reset so the next notification does not try to replace a
        // stale one.
        entry.id = 0;
    } else {
        entry.id = reply.value();
    }
    if (entry.next) {
        const TPending next = *entry.next;
        entry.next.reset();
        // Sending the queued one marks the entry in flight again, so further Notify calls keep
        // queueing until this answer arrives.
        Send(name, next);
    }
}

void TFreedesktopNotifier::NotificationClosed(uint id, uint /*reason*/) {
    for (auto it = FEntries.begin(); it != FEntries.end();) {
        // An entry with a call in flight is kept: its id is about to change and a queued
        // notification may still depend on it.
        if (it->id == id && !it->inFlight)
            it = FEntries.erase(it);
        else
            ++it;
    }
}
