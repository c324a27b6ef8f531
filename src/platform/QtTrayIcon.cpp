#include "platform/QtTrayIcon.h"

#include <QMenu>

TQtTrayIcon::TQtTrayIcon(int hostPollMs, QObject* parent) : QObject(parent) {
    connect(&FIcon, &QSystemTrayIcon::activated, this, &TQtTrayIcon::IconActivated);
    connect(&FIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (FHandlers.Activated)
            FHandlers.Activated();
    });
    FHostAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    connect(&FHostPoll, &QTimer::timeout, this, &TQtTrayIcon::PollHost);
    FHostPoll.start(hostPollMs);
}

void TQtTrayIcon::Setup(const QIcon& icon, const QString& toolTip, QMenu* menu, THandlers handlers) {
    FIcon.setIcon(icon);
    FIcon.setToolTip(toolTip);
    FIcon.setContextMenu(menu);
    FHandlers = std::move(handlers);
}

bool TQtTrayIcon::Show() {
    // Shown without a host, Qt would put the icon into the next host that comes, whatever the window.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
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
    return FIcon.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TQtTrayIcon::ShowMessage(const QString& title, const QString& text) {
    FIcon.showMessage(title, text, QSystemTrayIcon::Information);
}

void TQtTrayIcon::PollHost() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    const bool returned = available && !FHostAvailable;
    FHostAvailable = available;
    if (returned && FHandlers.HostReturned)
        FHandlers.HostReturned();
}

void TQtTrayIcon::IconActivated(QSystemTrayIcon::ActivationReason reason) {
    // A right click opens the menu, which Qt or the tray host shows by itself.
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && FHandlers.Activated)
        FHandlers.Activated();
}
