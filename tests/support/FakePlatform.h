#pragma once

#include "log/Qiv2Error.h"
#include "platform/PlatformServices.h"

#include <QIcon>
#include <QList>
#include <QString>

class QMenu;

// Stand-ins for the operating-system services, for tests.
class TFakeDesktopNotifier : public IDesktopNotifier {
public:
    struct TShown {
        QString name;
        QString title;
        QString body;
    };
    QList<TShown> shown;
    QString failWith; // not empty: Notify throws with this text

    void Notify(const QString& name, const QString& title, const QString& body) override {
        if (!failWith.isEmpty())
            throw TQiv2Error(failWith);
        shown.append({name, title, body});
    }
};

// A tray whose host can come and go. Like Qt's, the icon keeps its own "shown" state while the host is
// away and counts as in the tray again when the host returns.
class TFakeTrayIcon : public ITrayIcon {
public:
    struct TMessage {
        QString title;
        QString text;
    };
    bool hostAvailable = true;
    bool shown = false;
    int showCalls = 0;
    QIcon icon;
    QString toolTip;
    QMenu* menu = nullptr;
    THandlers handlers;
    QList<TMessage> messages;

    void Setup(const QIcon& i, const QString& tip, QMenu* m, THandlers h) override {
        icon = i;
        toolTip = tip;
        menu = m;
        handlers = std::move(h);
    }
    bool Show() override {
        ++showCalls;
        shown = hostAvailable;
        return shown;
    }
    void Hide() override { shown = false; }
    bool Alive() const override { return shown && hostAvailable; }
    void ShowMessage(const QString& title, const QString& text) override { messages.append({title, text}); }

    // The desktop's side.
    void click() const { handlers.Activated(); }
    void loseHost() { hostAvailable = false; }
    void returnHost() {
        hostAvailable = true;
        handlers.HostReturned();
    }
};

class TFakePowerEvents : public IPowerEvents {
public:
    std::function<void(bool)> handler;

    void Start(std::function<void(bool)> h) override { handler = std::move(h); }
    void Stop() override { handler = nullptr; }
    // What logind announces: true before sleep, false after waking up.
    void prepareForSleep(bool suspending) const {
        if (handler)
            handler(suspending);
    }
};

class TFakeAutostart : public IAutostartEntry {
public:
    struct TCall {
        QString name;
        QString executable;
        bool enabled;
    };
    QList<TCall> calls;
    QString failWith; // not empty: Sync throws with this text

    void Sync(const QString& name, const QString& executable, bool enabled) override {
        if (!failWith.isEmpty())
            throw TQiv2Error(failWith);
        calls.append({name, executable, enabled});
    }
};

class TFakeShellOpener : public IShellOpener {
public:
    QStringList opened;
    bool result = true; // what the desktop answers, at once

    void Open(const QString& pathOrAddress, TShellVerdict verdict) override {
        opened << pathOrAddress;
        verdict(result ? QString() : QStringLiteral("the desktop refused"));
    }
};

// Services made of fakes; the pointers stay valid while the services' owner lives.
struct TFakePlatform {
    TFakeDesktopNotifier* notifier = nullptr;
    TFakeTrayIcon* tray = nullptr;
    TFakePowerEvents* power = nullptr;
    TFakeAutostart* autostart = nullptr;
    TFakeShellOpener* shell = nullptr;

    TPlatformServices services() {
        TPlatformServices s;
        s.Notifier = make(notifier);
        s.Tray = make(tray);
        s.PowerEvents = make(power);
        s.Autostart = make(autostart);
        s.Shell = make(shell);
        return s;
    }

private:
    template <typename T> static std::unique_ptr<T> make(T*& keep) {
        auto p = std::make_unique<T>();
        keep = p.get();
        return p;
    }
};
