// The real program in the real tray: qiv2 on an Xvfb display (xcb) in a private session (run under
// dbus-run-session) where this test is the tray host, a StatusNotifierWatcher, and the notification
// service. The icon, its tool tip and its menu are read and used over D-Bus as a panel would.
#include "FakeStatusNotifierWatcher.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestXvfb.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

// Asks a window to close as a window manager does: WM_PROTOCOLS / WM_DELETE_WINDOW.
bool askToClose(const QString& display, quint32 window) {
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_NONE);
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip before hanging up: the server drops the requests of a client that is gone before it
    // has read them, and under load it may not have read the event yet.
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool sent = reply != nullptr;
    std::free(reply);
    xcb_disconnect(c);
    return sent;
}

// The sizes of a StatusNotifierItem image list (a(iiay)) whose pixels are all there.
QList<QSize> imageSizes(const QDBusArgument& images) {
    QList<QSize> sizes;
    images.beginArray();
    while (!images.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray argb;
        images.beginStructure();
        images >> width >> height >> argb;
        images.endStructure();
        if (argb.size() == qsizetype(width) * height * 4)
            sizes << QSize(width, height);
    }
    images.endArray();
    return sizes;
}

} // namespace

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList shown; // "summary: body"

public slots:
    uint Notify(const QString& /*app*/, uint /*replacesId*/, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& /*hints*/,
                int /*expireTimeout*/) {
        shown << summary + ": " + body;
        return uint(shown.size());
    }
    QStringList GetCapabilities() { return {"body"}; }
};

class TestTraySession : public QObject {
    Q_OBJECT
    TestHome home;
    TestXvfb xvfb;
    QProcess qiv2;
    FakeStatusNotifierWatcher watcher;
    FakeNotifications notifications;
    QDBusConnection bus = QDBusConnection::sessionBus();

    QProcessEnvironment environment() const {
        QProcessEnvironment env = xvfb.environment();
        env.remove("XDG_CURRENT_DESKTOP");
        return env;
    }
    // The program's visible windows on the display.
    QList<QByteArray> visibleWindows() const {
        const QByteArray out =
            xvfb.run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(qiv2.processId())});
        return out.isEmpty() ? QList<QByteArray>() : out.split('\n');
    }
    QDBusMessage callItem(const QString& service, const QString& path, const QString& interface,
                          const QString& method, const QVariantList& args) const {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(args);
        // This thread also serves the watcher, which the program may ask meanwhile.
        return bus.call(call, QDBus::BlockWithGui, 10000);
    }
    QVariant itemProperty(const QString& service, const QString& name) const {
        const QDBusMessage reply =
            callItem(service, kItemPath, "org.freedesktop.DBus.Properties", "Get", {kItemInterface, name});
        return reply.type() == QDBusMessage::ReplyMessage
                   ? qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant()
                   : QVariant();
    }
    // The item's menu as a panel reads it: its entries with their ids.
    QList<MenuEntry> menuOf(const QString& item, QString& path) const {
        path = qvariant_cast<QDBusObjectPath>(itemProperty(item, "Menu")).path();
        QList<MenuEntry> entries;
        const QDBusMessage layout =
            callItem(item, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        if (layout.type() == QDBusMessage::ReplyMessage)
            readMenuLayout(qvariant_cast<QDBusArgument>(layout.arguments().value(1)), entries);
        return entries;
    }
    bool clickMenu(const QString& item, const QString& label) const {
        QString path;
        for (const MenuEntry& e : menuOf(item, path)) {
            if (e.label == label)
                return callItem(item, path, "com.canonical.dbusmenu", "Event",
                                {e.id, QStringLiteral("clicked"),
                                 QVariant::fromValue(QDBusVariant(QVariant(0))), 0u})
                           .type() == QDBusMessage::ReplyMessage;
        }
        return false;
    }
    bool closeIntoTheTray(qsizetype registrations) {
        const QList<QByteArray> windows = visibleWindows();
        if (windows.size() != 1 || !askToClose(xvfb.display(), windows[0].toUInt()))
            return false;
        return QTest::qWaitFor([&] { return watcher.registrations().size() == registrations; }, 20000) &&
               QTest::qWaitFor([&] { return visibleWindows().isEmpty(); }, 10000);
    }

private slots:
    void initTestCase() {
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool");
        QVERIFY2(bus.isConnected(), "run me under dbus-run-session");
        QVERIFY(bus.registerObject("/StatusNotifierWatcher", &watcher,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        QVERIFY(bus.registerService(kWatcherService));
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &notifications,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));
        QVERIFY2(xvfb.start(), "Xvfb");
    }
    void cleanupTestCase() {
        if (qiv2.state() != QProcess::NotRunning) {
            qiv2.kill();
            qiv2.waitForFinished(10000);
        }
    }

    // Closed with "hide in tray" on, the program sits in the tray with its balloon; the menu's "Check all"
    // runs a check, a click brings the window back, a tray host that goes and comes back gets the icon
    // again, and "Exit app" ends the program.
    void inTheTray() {
        QTcpServer probe; // a port where nothing listens once the probe is gone
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        TMailAccount account;
        account.Host = "127.0.0.1";
        account.Port = probe.serverPort();
        account.User = "nobody";
        account.SSL_Required = false;
        account.Timeout_Seconds = 2;
        probe.close();
        MailAccounts.Clear();
        MailAccounts.Add(account);
        TheSettings = {};
        TheSettings.startMinimized = true;
        TheSettings.DontShowTutorial = true;
        SaveAccountsToFile(GetAccountsFilePath());

        const LogTail log;
        qiv2.setProcessEnvironment(environment());
        qiv2.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        qiv2.start(QStringLiteral(QIV2_EXE), {});
        QVERIFY(QTest::qWaitFor([&] { return log.has("INFO FormShow started"); }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return visibleWindows().size() == 1; }, 20000));
        QVERIFY(watcher.registrations().isEmpty());

        QVERIFY(closeIntoTheTray(1));
        QVERIFY(log.has("INFO Application hidden to tray"));
        QVERIFY(QTest::qWaitFor([&] { return !notifications.shown.isEmpty(); }, 10000));
        QCOMPARE(notifications.shown, QStringList{"Qiv2: I'm in traybar, click to show"});
        const QString item = watcher.registrations().last();
        // The program's own icon, drawn for the panel.
        QVERIFY(!imageSizes(qvariant_cast<QDBusArgument>(itemProperty(item, "IconPixmap"))).isEmpty());
        QString menuPath;
        QStringList labels;
        for (const MenuEntry& e : menuOf(item, menuPath))
            labels << e.label;
        QCOMPARE(labels, (QStringList{"Show app", "Check all", "Info", "Exit app"}));

        QVERIFY(clickMenu(item, "Check all"));
        QVERIFY(QTest::qWaitFor([&] { return log.has("INFO Quota update completed successfully."); }, 20000));
        QVERIFY(log.has("INFO Starting quota update for 1 accounts..."));
        QVERIFY(visibleWindows().isEmpty());

        QCOMPARE(callItem(item, kItemPath, kItemInterface, "Activate", {0, 0}).type(),
                 QDBusMessage::ReplyMessage);
        QVERIFY(QTest::qWaitFor([&] { return visibleWindows().size() == 1; }, 10000));
        QVERIFY(log.has("INFO Application restored from tray"));

        // The panel restarts: its watcher leaves the bus and comes back.
        QVERIFY(closeIntoTheTray(2));
        QVERIFY(bus.unregisterService(kWatcherService));
        QVERIFY(bus.registerService(kWatcherService));
        QVERIFY(QTest::qWaitFor(
            [&] { return log.has("WARN Windows taskbar was recreated; refreshing tray icon."); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return watcher.registrations().size() == 3; }, 10000));
        QVERIFY(visibleWindows().isEmpty());

        QVERIFY(clickMenu(watcher.registrations().last(), "Exit app"));
        QVERIFY(qiv2.waitForFinished(30000));
        QCOMPARE(qiv2.exitStatus(), QProcess::NormalExit);
        QCOMPARE(qiv2.exitCode(), 0);
        QVERIFY(log.has("INFO Cleanup completed"));
        QCOMPARE(log.text().count("] Application hidden to tray\r\n"), 2);
    }
};

QTEST_GUILESS_MAIN(TestTraySession)
#include "tst_tray_session.moc"
