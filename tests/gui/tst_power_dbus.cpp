// Sleep and wake-up through the real D-Bus path: a private bus serves as the system bus (see the test's
// wrapper in CMake), and a fake logind in this process, on its own connection, owns org.freedesktop.login1
// and sends PrepareForSleep.
#include "GuiTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "platform/LogindPowerEvents.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");

QDBusMessage prepareForSleep(bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    return signal;
}

const QString kSuspend =
    QStringLiteral("WARN Windows suspend detected; pausing timers and requesting worker cancellation.");
const QString kResume = QStringLiteral("WARN Windows resume detected; delaying tray and refresh restart.");

} // namespace

class TestPowerDbus : public QObject {
    Q_OBJECT
    TestHome home;
    QDBusConnection logind{QString()};
    QDBusConnection stranger{QString()};

private slots:
    void initTestCase() {
        QVERIFY2(QDBusConnection::systemBus().isConnected(), "run me with a private bus as the system bus");
        logind = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "fake-logind");
        QVERIFY(logind.registerService(kService));
        stranger = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "stranger");
        QVERIFY(stranger.isConnected());
    }

    // Sleep and wake-up reach the window; the same signal from anyone but logind does not; a closed window
    // no longer listens.
    void sleepAndWakeUp() {
        writeAccountsFile({makeAccount("a.example", "ann")});
        TFakePlatform fakes;
        TPlatformServices services = fakes.services();
        services.PowerEvents = std::make_unique<TLogindPowerEvents>(QDBusConnection::systemBus());
        auto form = std::make_unique<TForm1>(std::move(services));
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const QTimer* refreshTimer = findControl<QTimer>(form.get(), "tmrRefresh");
        const MainWindowProbe probe(*form);
        QVERIFY(refreshTimer->isActive());
        const LogTail log;

        QVERIFY(stranger.send(prepareForSleep(true)));
        // Once the bus has answered the stranger, its signal has gone wherever it was going to go.
        QVERIFY(stranger.interface()->isServiceRegistered(kService).value());
        QVERIFY(logind.send(prepareForSleep(false)));
        QVERIFY(QTest::qWaitFor([&] { return log.has(kResume); }, 10000));
        QVERIFY(!log.has(kSuspend));
        QVERIFY(probe.resumeStabilizationTimer()->isActive());

        QVERIFY(logind.send(prepareForSleep(true)));
        QVERIFY(QTest::qWaitFor([&] { return log.has(kSuspend); }, 10000));
        QVERIFY(probe.resumeStabilizing());
        QVERIFY(!probe.resumeStabilizationTimer()->isActive());
        QVERIFY(!refreshTimer->isActive());

        form.reset();
        const LogTail afterClose;
        QVERIFY(logind.send(prepareForSleep(false)));
        QVERIFY(logind.interface()->isServiceRegistered(kService).value());
        QTest::qWait(200);
        QVERIFY(!afterClose.text().contains("Windows resume detected"));
    }

    // No system bus at all: one INFO line, however often the watch is started, and nothing else.
    void noSystemBus() {
        const LogTail log;
        TLogindPowerEvents events(QDBusConnection::connectToBus("unix:path=/nonexistent", "no-system-bus"));
        int calls = 0;
        events.Start([&](bool) { ++calls; });
        events.Stop();
        events.Start([&](bool) { ++calls; });
        QCOMPARE(log.text().count("No D-Bus system bus"), 1);
        QVERIFY(log.has("INFO No D-Bus system bus: suspend and resume are not watched"));
        QVERIFY(!log.text().contains("[WARN]"));
        QCOMPARE(calls, 0);
    }
};

QTEST_MAIN(TestPowerDbus)
#include "tst_power_dbus.moc"
