#pragma once

#include <QString>
#include <functional>

class QIcon;
class QMenu;

// The program's icon in the desktop's notification area (the tray), with its menu and message balloon.
class ITrayIcon {
public:
    struct THandlers {
        std::function<void()> Activated;    // a click on the icon or on its message
        std::function<void()> HostReturned; // a tray host came (back) after there was none
    };

    virtual ~ITrayIcon() = default;
    // Once, before anything else; the menu stays the caller's.
    virtual void Setup(const QIcon& icon, const QString& toolTip, QMenu* menu, THandlers handlers) = 0;
    // Puts the icon into the tray; false when no tray host takes it (it is then not shown at all).
    virtual bool Show() = 0;
    virtual void Hide() = 0;
    // Whether the icon is in a tray right now.
    virtual bool Alive() const = 0;
    virtual void ShowMessage(const QString& title, const QString& text) = 0;
};
