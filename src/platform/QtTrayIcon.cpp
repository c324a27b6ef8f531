#include "platform/QtTrayIcon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QMenu>

namespace {

const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

TQtTrayIcon::TQtTrayIcon(int hostPollMs, QObject* parent) : QObject(parent) {
    connect(&FIcon, &QSystemTrayIcon::activated, this, &TQtTrayIcon::IconActivated);
    connect(&FIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (FHandlers.Activated)
            FHandlers.Activated();
    });
    // Qt chooses its kind of tray at this first question, for the life of the process: StatusNotifierItem
    // when a watcher is on the session bus, XEmbed otherwise.
    FHostAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    QDBusConnection bus = QDBusConnection::sessionBus();
    FStatusNotifier = bus.isConnected() && bus.interface()->isServiceRegistered(kStatusNotifierWatcher);
    if (FStatusNotifier) {
        FHostAvailable = true;
        auto* watcher = new QDBusServiceWatcher(kStatusNotifierWatcher, bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    HostSeen(!newOwner.isEmpty(), !newOwner.isEmpty());
                });
    } else {
        connect(&FHostPoll, &QTimer::timeout, this,
                [this] { HostSeen(QSystemTrayIcon::isSystemTrayAvailable(), false); });
        FHostPoll.start(hostPollMs);
    }
}

TQtTrayIcon::~TQtTrayIcon() {
    // The D-Bus tray makes a platform item per menu action and deletes it only when the action leaves the
    // menu, not when the menu goes: take the actions out while the menu is still there.
    if (QMenu* menu = FIcon.contextMenu()) {
        FIcon.setContextMenu(nullptr);
        for (QAction* action : menu->actions())
            menu->removeAction(action);
    }
}

void TQtTrayIcon::Setup(const QIcon& icon, const QString& toolTip, QMenu* menu, THandlers handlers) {
    FIcon.setIcon(icon);
    FIcon.setToolTip(toolTip);
    FIcon.setContextMenu(menu);
    FHandlers = std::move(handlers);
}

bool TQtTrayIcon::HostAvailable() const {
    return FStatusNotifier ? FHostAvailable : QSystemTrayIcon::isSystemTrayAvailable();
}

void TQtTrayIcon::HostSeen(bool available, bool isNewHost) {
    const bool returned = available && (isNewHost || !FHostAvailable);
    FHostAvailable = available;
    if (returned && FHandlers.HostReturned)
        FHandlers.HostReturned();
}

bool TQtTrayIcon::Show() {
    // Shown without a host, Qt would put the icon into the next host that comes, whatever the window.
    if (!HostAvailable()) {
        FIcon.hide();
        return false;
    }
    FIcon.show();
    return FIcon.isVisible();
}

void TQtTrayIcon::Hide() {
    FIcon.hide();
}

bool TQtTrayIcon::Alive() const {
    return FIcon.isVisible() && HostAvailable();
}

void TQtTrayIcon::ShowMessage(const QString& title, const QString& text) {
    FIcon.showMessage(title, text, QSystemTrayIcon::Information);
}

void TQtTrayIcon::IconActivated(QSystemTrayIcon::ActivationReason reason) {
    // A right click opens the menu, which Qt or the tray host shows by itself.
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && FHandlers.Activated)
        FHandlers.Activated();
}
