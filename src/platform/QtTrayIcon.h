#pragma once

#include "platform/TrayIcon.h"

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

// QSystemTrayIcon: a StatusNotifierItem when the session has a StatusNotifierWatcher (KDE, Xfce, GNOME
// with the AppIndicator extension), else an XEmbed icon on X11. Qt puts the icon back by itself when a
// tray host returns but says nothing; watching the host turns that into HostReturned.
class TQtTrayIcon : public QObject, public ITrayIcon {
    Q_OBJECT
public:
    // hostPollMs: how often an XEmbed tray host is looked for.
    explicit TQtTrayIcon(int hostPollMs = 2000, QObject* parent = nullptr);
    ~TQtTrayIcon() override;
    void Setup(const QIcon& icon, const QString& toolTip, QMenu* menu, THandlers handlers) override;
    bool Show() override;
    void Hide() override;
    bool Alive() const override;
    void ShowMessage(const QString& title, const QString& text) override;

private:
    bool HostAvailable() const;
    void HostSeen(bool available, bool isNewHost);
    void IconActivated(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon FIcon;
    THandlers FHandlers;
    // The StatusNotifierWatcher's presence, followed on the bus. Asking Qt instead opens a new bus
    // connection per question.
    bool FStatusNotifier = false;
    bool FHostAvailable = false;
    QTimer FHostPoll;
};
