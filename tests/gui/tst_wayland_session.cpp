// The desktop program as a native Wayland client of a headless weston (run under tests/support/with-weston
// and dbus-run-session): the main window, the editor in its place and back, hiding into the tray with its
// balloon, the tray's menu as a panel uses it over D-Bus, a quota notification and the exit from the menu.
// This test is the desktop's StatusNotifierWatcher and notification service, on a second connection served
// by a thread of its own (the program asks the watcher blocking questions from its GUI thread).
#include "EditorTestSupport.h"
#include "FakeStatusNotifierWatcher.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "platform/PlatformServices.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QToolButton>
#include <algorithm>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

// The notifications the fake desktop has shown ("summary: body"); written by its thread, read by the test's.
struct TSeen {
    QMutex lock;
    QStringList notifications;

    QStringList shown() {
        QMutexLocker locked(&lock);
        return notifications;
    }
};

} // namespace

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotifications(TSeen& seen) : FSeen(seen) {}

public slots:
    uint Notify(const QString& /*app*/, uint /*replacesId*/, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& /*hints*/,
                int /*expireTimeout*/) {
        QMutexLocker locked(&FSeen.lock);
        FSeen.notifications << summary + ": " + body;
        return uint(FSeen.notifications.size());
    }
    QStringList GetCapabilities() { return {"body"}; }

private:
    TSeen& FSeen;
};

// The watcher and the notification service on their own connection and thread.
class FakeDesktop : public QThread {
public:
    TSeen seen;
    FakeStatusNotifierWatcher watcher;
    QDBusConnection bus{QString()};

    bool startAndRegister() {
        watcher.moveToThread(this); // served by this thread
        start();
        return QTest::qWaitFor([this] { return FReady.loadAcquire() != 0; }, 20000) &&
               FReady.loadAcquire() == 1;
    }
    ~FakeDesktop() override {
        quit();
        wait();
    }

protected:
    void run() override {
        bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-desktop"));
        FakeNotifications notifications(seen);
        const bool ok =
            bus.registerObject("/StatusNotifierWatcher", &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
            bus.registerService(kWatcherService) &&
            bus.registerObject("/org/freedesktop/Notifications", &notifications,
                               QDBusConnection::ExportAllSlots) &&
            bus.registerService("org.freedesktop.Notifications");
        FReady.storeRelease(ok ? 1 : 2);
        exec();
        bus.unregisterObject("/StatusNotifierWatcher");
        bus.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
    }

private:
    QAtomicInt FReady;
};

class TestWaylandSession : public QObject {
    Q_OBJECT
    TestHome home;
    FakeDesktop desktop;

    // A call as a panel makes it, waited for without blocking this thread (it serves the item).
    QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        QDBusPendingCall pending = desktop.bus.asyncCall(message, 10000);
        (void)QTest::qWaitFor([&] { return pending.isFinished(); }, 15000);
        return pending.reply();
    }
    // Clicks an entry of the item's menu by its label.
    bool clickMenu(const QString& item, const QString& label) {
        const QDBusMessage menu = call(item, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                       {"org.kde.StatusNotifierItem", "Menu"});
        const QString path =
            qvariant_cast<QDBusObjectPath>(qvariant_cast<QDBusVariant>(menu.arguments().value(0)).variant())
                .path();
        const QDBusMessage layout =
            call(item, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        if (layout.type() != QDBusMessage::ReplyMessage)
            return false;
        QList<MenuEntry> entries;
        readMenuLayout(qvariant_cast<QDBusArgument>(layout.arguments().value(1)), entries);
        for (const MenuEntry& e : entries) {
            if (e.label == label)
                return call(item, path, "com.canonical.dbusmenu", "Event",
                            {e.id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))),
                             0u})
                           .type() == QDBusMessage::ReplyMessage;
        }
        return false;
    }

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run me under dbus-run-session");
        // Before the program's first question about the tray: Qt chooses its tray once.
        QVERIFY(desktop.startAndRegister());
    }

    void mainWindowEditorTrayAndNotifications() {
        TMailAccount watched = makeAccount("imap.example.org", "anna", 10, 100);
        watched.Port = 1;
        TConfigData settings;
        settings.startMinimized = true; // closing hides into the tray
        writeAccountsFile({watched}, settings);

        TFakePlatform fakes;
        TPlatformServices services = fakes.services();
        TPlatformServices desktopServices = LinuxPlatformServices();
        services.Tray = std::move(desktopServices.Tray);
        services.Notifier = std::move(desktopServices.Notifier);
        TheSettings.DontShowTutorial = true;
        const LogTail log;
        auto form = std::make_unique<TForm1>(std::move(services));
        auto editor = std::make_unique<TForm2>(form.get(), form->ShellOpener());
        Form2 = editor.get();
        const auto end = qScopeGuard([&] {
            Form2 = nullptr;
            editor.reset();
            form.reset();
        });
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));

        // The editor in place of the main window, and back with the new account.
        findControl<QToolButton>(form.get(), "btnDrwAdd")->click();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        QVERIFY(!form->isVisible());
        findControl<QLineEdit>(editor.get(), "edtHost")->setText("mail.example.net");
        findControl<QLineEdit>(editor.get(), "edtUser")->setText("office");
        findControl<QLineEdit>(editor.get(), "edtPassword")->setText("office-Secret1");
        findControl<QPushButton>(editor.get(), "btnOK")->click();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(!editor->isVisible());
        QCOMPARE(findControl<TMailboxGrid>(form.get(), "Lista")->RowCount(), 2);

        // Closed: into the tray, with the balloon.
        form->close();
        QVERIFY(QTest::qWaitFor([&] { return !desktop.watcher.registrations().isEmpty(); }, 20000));
        QVERIFY(!form->isVisible());
        QVERIFY(log.has("INFO Application hidden to tray"));
        QVERIFY(QTest::qWaitFor(
            [&] { return desktop.seen.shown().contains("Qiv2: I'm in traybar, click to show"); }, 10000));

        // The panel's menu brings the window back.
        QVERIFY(clickMenu(desktop.watcher.registrations().last(), "Show app"));
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(log.has("INFO Application restored from tray"));

        // A check at the threshold: the desktop notification.
        form->UI_UpdateRow(0, storageQuota(90, 100), QString());
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList shown = desktop.seen.shown();
                return std::any_of(shown.cbegin(), shown.cend(),
                                   [](const QString& n) { return n.startsWith("Mailbox Quota Alert: "); });
            },
            10000));

        // Into the tray again, and out of the program from the menu.
        QSignalSpy closed(form.get(), &TForm1::Closed);
        form->close();
        QVERIFY(QTest::qWaitFor([&] { return desktop.watcher.registrations().size() == 2; }, 20000));
        QVERIFY(clickMenu(desktop.watcher.registrations().last(), "Exit app"));
        QVERIFY(closed.wait(10000) || closed.size() == 1);
    }
};

QTEST_MAIN(TestWaylandSession)
#include "tst_wayland_session.moc"
