#pragma once

#include "log/Qiv2Error.h"
#include "platform/PlatformServices.h"

#include <QList>
#include <QString>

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

// Services made of fakes; the pointers stay valid while the services' owner lives.
struct TFakePlatform {
    TFakeDesktopNotifier* notifier = nullptr;

    TPlatformServices services() {
        TPlatformServices s;
        auto n = std::make_unique<TFakeDesktopNotifier>();
        notifier = n.get();
        s.Notifier = std::move(n);
        return s;
    }
};
