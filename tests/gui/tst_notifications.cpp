// Quota alerts through org.freedesktop.Notifications on a private session bus (run under dbus-run-session),
// served by a fake notification service in this process, on its own connection.
#include "DovecotServer.h"
#include "GuiTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "platform/FreedesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QToolButton>

namespace {

// Both constants serve two purposes: registering the fake service and addressing the
// NotificationClosed signal that the test emits.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

// Notify is exported through ExportAllSlots on the fake's own connection. Each Notify call is
// recorded in calls and answered with an id.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app;
        uint replacesId;
        QString summary;
        QString body;
        uint id;
    };
    // Holds every Notify call in the order received. Tests count its entries to know how many
    // alerts were sent.
    QList<Call> calls;

public slots:
    uint Notify(const QString& app, uint replacesId, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& /*hints*/,
                int /*expireTimeout*/) {
        // A nonzero replacesId is returned unchanged and does not advance lastId. Otherwise a
        // fresh id is issued, for example 41, then 42.
        const uint id = replacesId ? replacesId : ++lastId;
        calls.append({app, replacesId, summary, body, id});
        return id;
    }

private:
    // Starting at 40 means issued ids are never 0, the replacesId value that the test treats as a
    // new alert.
    uint lastId = 40;
};

class TestNotifications : public QObject {
    Q_OBJECT
    TestHome home;
    std::unique_ptr<DovecotServer> dovecot;
    // Starts as an empty-named connection and is replaced in initTestCase by a separate
    // "fake-notifications" connection. The fake's signals therefore come from a different
    // connection than the notifier's bus.
    QDBusConnection fakeBus{QString()};
    FakeNotificationService service;
    std::unique_ptr<TForm1> form;

    // Builds a login for the Dovecot user "full" over STARTTLS. The test expects this user to
    // report 100% occupancy.
    TMailAccount full(const QString& host) const {
        TMailAccount a = makeAccount(host, "full");
        a.Password = "full-Secret3";
        a.Port = dovecot->startTlsPort();
        a.Timeout_Seconds = 5;
        return a;
    }
    // The old form is destroyed before the accounts file is rewritten, so each form reads only the
    // given accounts. Its notifier talks over the bus passed in.
    bool openWith(QDBusConnection bus, const QList<TMailAccount>& accounts) {
        form.reset();
        writeAccountsFile(accounts);
        TPlatformServices services;
        services.Notifier = std::make_unique<TFreedesktopNotifier>(bus);
        form = std::make_unique<TForm1>(std::move(services));
        form->show();
        return QTest::qWaitForWindowActive(form.get());
    }
    // Waits until the update finishes and at least the given number of calls has arrived, with a
    // 30 s limit. It then demands the count exactly, so any extra alert fails the check.
    bool refreshAndWaitForCalls(qsizetype calls) {
        findControl<QToolButton>(form.get(), "btnRefresh")->click();
        const MainWindowProbe probe(*form);
        return QTest::qWaitFor([&] { return !probe.updating() && service.calls.size() >= calls; }, 30000) &&
               service.calls.size() == calls;
    }
    // Scales a percentage onto 1000 units, for example 90 gives storageQuota(900, 1000).
    static TQuota percentQuota(int percent) { return storageQuota(percent * 10, 1000); }

private slots:
    void initTestCase() {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run me under dbus-run-session");
        // The service is in place before anything is sent.
        fakeBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
        // The object is exported before the name is claimed, so Notify is already reachable when
        // anyone finds the service.
        QVERIFY(fakeBus.registerObject(kPath, &service, QDBusConnection::ExportAllSlots));
        QVERIFY(fakeBus.registerService(kService));
        dovecot = std::make_unique<DovecotServer>(
            QList<DovecotUser>{{"full", "full-Secret3", "*:storage=1M", 2 * 1024 * 1024},
                               {"half", "half-Secret2", "*:storage=10M", 1024 * 1024}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        // Lets TLS connections verify the Dovecot server's certificate.
        home.writeConfig("[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n");
    }
    // Drops the form after each test so the next openWith starts with a new notifier.
    void cleanup() { form.reset(); }

    // One notification per host at or above the threshold; a host's next alert replaces its previous one
    // until the service reports it closed.
    void alertsReplaceTheirHostsPreviousOne() {
        // The "half" account is built from full() and only its login is changed. Only the two
        // "full" accounts are expected to alert, which is why two calls are awaited below.
        TMailAccount half = full("127.0.0.1");
        half.User = "half";
        half.Password = "half-Secret2";
        QVERIFY(openWith(QDBusConnection::sessionBus(), {full("127.0.0.1"), half, full("localhost")}));

        QVERIFY(refreshAndWaitForCalls(2));
        const auto first = service.calls;
        QCOMPARE(first[0].app, QString("Qiv2"));
        QCOMPARE(first[0].summary, QString("Mailbox Quota Alert"));
        QVERIFY(first[0].body.startsWith("127.0.0.1 (full)\r\nUsed: "));
        QVERIFY(first[0].body.endsWith(" / 1.00 MB (100%)\r\nOccupancy: 100%"));
        QVERIFY(first[1].body.startsWith("localhost (full)\r\nUsed: "));
        QCOMPARE(first[0].replacesId, 0u);
        QCOMPARE(first[1].replacesId, 0u);
        QVERIFY(first[0].id != first[1].id);

        // The second refresh must replace each host's alert with the id it was first given.
        QVERIFY(refreshAndWaitForCalls(4));
        QCOMPARE(service.calls[2].replacesId, first[0].id);
        QCOMPARE(service.calls[3].replacesId, first[1].id);

        // The user closed the 127.0.0.1 alert: its next one is new, localhost's still replaces.
        QDBusMessage closed = QDBusMessage::createSignal(kPath, kService, "NotificationClosed");
        // Carries the notification id and reason 2, which the notification spec defines as
        // dismissed by the user.
        closed << first[0].id << 2u;
        QVERIFY(fakeBus.send(closed));
        // Gives the notifier time to receive the signal before the next refresh.
        QTest::qWait(200);
        QVERIFY(refreshAndWaitForCalls(6));
        QCOMPARE(service.calls[4].replacesId, 0u);
        QCOMPARE(service.calls[5].replacesId, first[1].id);
    }

    // Without a service or without a bus the alert is logged as failed; the row is written all the same.
    void noServiceOrNoBus_data() {
        QTest::addColumn<bool>("bus");
        QTest::addColumn<QString>("error");
        // The first word of error is the log level and the rest is the message prefix. In this row
        // the D-Bus error text after the prefix is left unchecked.
        QTest::newRow("no notification service") << true << "ERROR Error sending notification: ";
        QTest::newRow("no session bus") << false << "ERROR Error sending notification: no D-Bus session bus";
    }
    void noServiceOrNoBus() {
        QFETCH(bool, bus);
        QFETCH(QString, error);
        // Removing the name means Notify cannot reach the fake. The name is registered again at
        // the end of the test.
        QVERIFY(fakeBus.unregisterService(kService));
        const QDBusConnection connection =
            bus ? QDBusConnection::sessionBus()
                : QDBusConnection::connectToBus("unix:path=/nonexistent", "nobus");
        QVERIFY(openWith(connection, {makeAccount("mail.example", "ann")}));
        const LogTail log;
        const qsizetype calls = service.calls.size();
        // Feeds a 90% quota straight into row 0, so no mail server is contacted.
        form->UI_UpdateRow(0, percentQuota(90), QString());
        QCOMPARE(findControl<TMailboxGrid>(form.get(), "Lista")->Cells(colPercent, 0), QString("90%"));
        QVERIFY(log.has("INFO Sending notification for mail.example (90% used)"));
        // First waits for the level tag to appear in the log. Then it requires the message,
        // preceded by a thread id.
        QVERIFY2(
            QTest::qWaitFor([&] { return log.text().contains("[" + error.section(' ', 0, 0) + "]"); }, 10000),
            qPrintable(log.text()));
        QVERIFY2(QRegularExpression("\\[ERROR\\] \\[TID:\\d+\\] " +
                                    QRegularExpression::escape(error.section(' ', 1)))
                     .match(log.text())
                     .hasMatch(),
                 qPrintable(log.text()));
        // No call may have reached the fake.
        QCOMPARE(service.calls.size(), calls);
        QVERIFY(fakeBus.registerService(kService));
    }
};

QTEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
