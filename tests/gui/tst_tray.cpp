// The tray icon, its watchdog, sleep and resume, and autostart, on fake platform services (offscreen).
#include "FakeImapServer.h"
#include "GuiTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "imap/CancellationToken.h"
#include "ui/editor/frmEdit.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QTabWidget>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QToolButton>

namespace {

const QString kHidden = QStringLiteral("INFO Application hidden to tray");
const QString kWatchdogMissing = QStringLiteral(
    "WARN Tray watchdog: tray icon missing while all forms are hidden. Restoring tray icon...");
const QString kStabilized =
    QStringLiteral("INFO Windows resume stabilization completed; restoring tray watchdog and refresh timer.");

// An account on a port where nothing listens: its check fails at once.
TMailAccount unreachable() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    TMailAccount a = makeAccount("127.0.0.1", "nobody");
    a.Port = probe.serverPort();
    a.SSL_Required = false;
    a.Timeout_Seconds = 2;
    return a;
}

} // namespace

class TestTray : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;

    TFakeTrayIcon& tray() const { return *w.platform.tray; }
    TForm1& form() const { return *w.form; }

    bool openWith(const QList<TMailAccount>& accounts, bool hideInTray, bool autoStart = false) {
        TConfigData settings;
        settings.startMinimized = hideInTray;
        settings.autoStart = autoStart;
        return ::openWith(w, accounts, settings);
    }
    // Open with "hide in tray" on, then closed into the tray.
    bool openInTray(const QList<TMailAccount>& accounts = {}) {
        return openWith(accounts, true) && !form().close() && !form().isVisible() && tray().shown;
    }
    static int count(const LogTail& log, const QString& levelAndMessage) {
        return int(log.text().count(
            QRegularExpression("\\[" + levelAndMessage.section(' ', 0, 0) + "\\] \\[TID:\\d+\\] " +
                               QRegularExpression::escape(levelAndMessage.section(' ', 1)) + "\\r\\n")));
    }

private slots:
    void cleanup() { w.close(); }

    void setUpLeavesTheIconOut() {
        QVERIFY(openWith({}, true));
        QStringList items;
        for (const QAction* a : w.find<QMenu>("PopupMenu1")->actions())
            items << a->text();
        QCOMPARE(items, (QStringList{"Show app", "Check all", "Info", "Exit app"}));
        QCOMPARE(tray().menu, w.find<QMenu>("PopupMenu1"));
        QCOMPARE(tray().toolTip, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
        QVERIFY(!tray().icon.isNull());
        QVERIFY(!tray().shown);
        QCOMPARE(tray().showCalls, 0);
        QVERIFY(w.probe().trayWatchdogTimer()->isActive());
        QCOMPARE(w.probe().trayWatchdogTimer()->interval(), 10000);
        QVERIFY(!w.probe().resumeStabilizationTimer()->isActive());
        QVERIFY(w.probe().resumeStabilizationTimer()->isSingleShot());
        QCOMPARE(w.probe().resumeStabilizationTimer()->interval(), 15000);
        QVERIFY(w.platform.power->handler);
    }

    // Closing or minimising goes to the tray only with "hide in tray" on and a tray host that takes the
    // icon; otherwise the window closes, or stays as it is.
    void closeOrMinimise_data() {
        QTest::addColumn<bool>("minimise");
        QTest::addColumn<bool>("hideInTray");
        QTest::addColumn<bool>("host");
        QTest::addColumn<bool>("toTray");
        QTest::newRow("close, hide in tray") << false << true << true << true;
        QTest::newRow("close, hide in tray, no tray host") << false << true << false << false;
        QTest::newRow("close") << false << false << true << false;
        QTest::newRow("minimise, hide in tray") << true << true << true << true;
        QTest::newRow("minimise, hide in tray, no tray host") << true << true << false << false;
        QTest::newRow("minimise") << true << false << true << false;
    }
    void closeOrMinimise() {
        QFETCH(bool, minimise);
        QFETCH(bool, hideInTray);
        QFETCH(bool, host);
        QFETCH(bool, toTray);
        QVERIFY(openWith({makeAccount("a.example", "ann")}, hideInTray));
        tray().hostAvailable = host;
        const LogTail log;
        QSignalSpy closed(&form(), &TForm1::Closed);

        if (minimise)
            form().setWindowState(Qt::WindowMinimized);
        else
            QCOMPARE(form().close(), !hideInTray);

        QCOMPARE(tray().shown, toTray);
        QCOMPARE(w.probe().trayIconVisible(), toTray);
        QCOMPARE(log.has(kHidden), toTray);
        QCOMPARE(log.has("INFO Accounts and settings saved successfully"), toTray);
        QCOMPARE(tray().messages.size(), toTray ? 1 : 0);
        if (toTray) {
            QCOMPARE(tray().messages[0].title, QString("Qiv2"));
            QCOMPARE(tray().messages[0].text, QString("I'm in traybar, click to show"));
        }
        QCOMPARE(log.has("WARN Unable to add tray icon"), hideInTray && !host);
        QCOMPARE(closed.count(), !minimise && !hideInTray ? 1 : 0);
        QCOMPARE(form().isVisible(), !toTray && (minimise || hideInTray));
        if (minimise && !toTray)
            QVERIFY(form().isMinimized());
    }

    // In the tray, "Exit app" ends the program: the icon goes, the close goes through, nothing hides again.
    void exitFromTheMenu() {
        QVERIFY(openInTray());
        const LogTail log;
        QSignalSpy closed(&form(), &TForm1::Closed);
        w.find<QAction>("mnuExit")->trigger();
        QVERIFY(w.probe().forceExit());
        QCOMPARE(closed.count(), 1);
        QVERIFY(!form().isVisible());
        QVERIFY(!tray().shown);
        QVERIFY(!w.probe().trayIconVisible());
        QVERIFY(!log.text().contains("Application hidden to tray"));
        QCOMPARE(tray().messages.size(), 1);
        w.probe().trayWatchdogTick();
        QVERIFY(!log.text().contains("Tray watchdog"));
        QVERIFY(!tray().shown);
    }

    // Back from the tray by a click on the icon (or its balloon), "Show app" or "Info".
    void restore_data() {
        QTest::addColumn<bool>("minimise");
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << false << "click";
        QTest::newRow("Show app") << false << "Show app";
        QTest::newRow("Info") << false << "Info";
        QTest::newRow("click after a minimise") << true << "click";
    }
    void restore() {
        QFETCH(bool, minimise);
        QFETCH(QString, how);
        QVERIFY(openWith({makeAccount("a.example", "ann")}, true));
        if (minimise)
            form().setWindowState(Qt::WindowMinimized);
        else
            form().close();
        QVERIFY(tray().shown);
        QVERIFY(!form().isVisible());
        const LogTail log;

        if (how == "click")
            tray().click();
        else if (how == "Show app")
            w.find<QAction>("mnuShowApp")->trigger();
        else
            w.find<QAction>("mnuShowInfo")->trigger();

        QVERIFY(form().isVisible());
        QVERIFY(!form().isMinimized());
        QVERIFY(!tray().shown);
        QVERIFY(!w.probe().trayIconVisible());
        QVERIFY(log.has("INFO Application restored from tray"));
        QVERIFY(log.has("INFO FormShow started"));
        QCOMPARE(w.find<QTabWidget>("TabMain")->currentWidget(),
                 how == "Info" ? w.find("tabInfo") : w.find("tabMailboxes"));
        // The watchdog has nothing to do while the window is shown.
        const int shows = tray().showCalls;
        w.probe().trayWatchdogTick();
        QCOMPARE(tray().showCalls, shows);
    }

    // "Check all" checks every account and leaves the program in the tray.
    void checkAllFromTheMenu() {
        QVERIFY(openInTray({unreachable()}));
        const LogTail log;
        w.find<QAction>("mnuCheckAll")->trigger();
        QVERIFY(w.probe().updating());
        QVERIFY(QTest::qWaitFor([this] { return !w.probe().updating(); }, 20000));
        QVERIFY(log.has("INFO Starting quota update for 1 accounts..."));
        QVERIFY(log.has("INFO Quota update completed successfully."));
        QVERIFY(!form().isVisible());
        QVERIFY(tray().shown);
    }

    // The watchdog puts a lost icon back; three failures in a row bring the window back instead.
    void watchdog() {
        QVERIFY(openInTray());
        const LogTail log;
        w.probe().trayWatchdogTick();
        QVERIFY(log.text().isEmpty());

        tray().shown = false; // the desktop dropped the icon
        w.probe().trayWatchdogTick();
        QVERIFY(log.has(kWatchdogMissing));
        QVERIFY(log.has("WARN Tray icon state was stale; attempting to re-add it"));
        QVERIFY(log.has("INFO Tray watchdog: tray icon restored"));
        QVERIFY(tray().shown);

        // A failure, then a success: the count starts again.
        tray().loseHost();
        w.probe().trayWatchdogTick();
        QCOMPARE(w.probe().trayRestoreFailures(), 1);
        tray().hostAvailable = true;
        w.probe().trayWatchdogTick();
        QCOMPARE(w.probe().trayRestoreFailures(), 0);

        tray().loseHost();
        const LogTail failures;
        for (int i = 1; i <= 2; ++i) {
            w.probe().trayWatchdogTick();
            QCOMPARE(w.probe().trayRestoreFailures(), i);
            QVERIFY(!form().isVisible());
        }
        w.probe().trayWatchdogTick();
        QCOMPARE(failures.text().count("[ERROR] "), 3);
        QVERIFY(failures.has("ERROR Tray watchdog: unable to restore tray icon."));
        QVERIFY(failures.has("WARN Tray watchdog: showing main window to keep the application reachable."));
        QVERIFY(form().isVisible());
        QVERIFY(failures.has("INFO FormShow started"));
        QCOMPARE(w.probe().trayRestoreFailures(), 0);
        const QString before = failures.text();
        w.probe().trayWatchdogTick();
        QCOMPARE(failures.text(), before);
    }

    // Another visible window (the account editor, a message) or the wait after a resume: no icon.
    void watchdogWaits_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("the account editor is open") << "editor";
        QTest::newRow("a message is shown") << "message";
        QTest::newRow("the system is settling after a resume") << "resume";
    }
    void watchdogWaits() {
        QFETCH(QString, what);
        QDialog message;
        std::unique_ptr<TForm2> editor;
        if (what == "editor") {
            // Add: the editor takes the main window's place.
            QVERIFY(openWith({}, true));
            editor = std::make_unique<TForm2>(w.form.get());
            Form2 = editor.get();
            w.find<QToolButton>("btnDrwAdd")->click();
            QVERIFY(editor->isVisible());
        } else {
            QVERIFY(openInTray());
            tray().shown = false;
            if (what == "message")
                message.show();
            else
                w.platform.power->prepareForSleep(false);
        }
        QVERIFY(!form().isVisible());
        const LogTail log;
        const int shows = tray().showCalls;
        w.probe().trayWatchdogTick();
        Form2 = nullptr;
        QCOMPARE(tray().showCalls, shows);
        QVERIFY(!tray().shown);
        QVERIFY(!log.text().contains("Tray watchdog"));
    }

    // A tray host that comes back, as after a restart of the desktop's panel.
    void trayHostReturns_data() {
        QTest::addColumn<bool>("inTray");
        QTest::addColumn<bool>("settling");
        QTest::addColumn<bool>("iconAdded");
        QTest::newRow("in the tray") << true << false << true;
        QTest::newRow("window shown") << false << false << false;
        QTest::newRow("in the tray, settling after a resume") << true << true << false;
    }
    void trayHostReturns() {
        QFETCH(bool, inTray);
        QFETCH(bool, settling);
        QFETCH(bool, iconAdded);
        QVERIFY(inTray ? openInTray() : openWith({}, true));
        if (settling)
            w.platform.power->prepareForSleep(false);
        tray().loseHost();
        const int shows = tray().showCalls;
        const LogTail log;
        tray().returnHost();
        QVERIFY(log.has("WARN Windows taskbar was recreated; refreshing tray icon."));
        QCOMPARE(tray().showCalls, shows + (iconAdded ? 1 : 0));
        QCOMPARE(w.probe().trayIconVisible(), iconAdded);
        QCOMPARE(form().isVisible(), !inTray);
    }

    // Sleep stops a running refresh and the timers; they stay off until the wait after the resume ends,
    // and refreshes asked for meanwhile are refused.
    void suspendDuringARefresh() {
        // A server that never greets: the check hangs until it is stopped.
        const auto server = FakeImapServer::silent();
        QVERIFY(server);
        TMailAccount silent = makeAccount("127.0.0.1", "silent");
        silent.Port = server->port();
        silent.SSL_Required = false;
        silent.Timeout_Seconds = 2;
        QVERIFY(openWith({silent, makeAccount("b.example", "bob")}, false));
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(QTest::qWaitFor([&] { return server->connectionCount() == 1; }, 20000));
        QThread* worker = w.probe().workerThread();
        const LogTail log;

        w.platform.power->prepareForSleep(true);
        QVERIFY(log.has("WARN Windows suspend detected; pausing timers and requesting worker cancellation."));
        QVERIFY(w.probe().resumeStabilizing());
        QVERIFY(w.probe().cancelRequested());
        QVERIFY(IsGloballyCancelled());
        QVERIFY(worker->isInterruptionRequested());
        QVERIFY(!w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(!w.probe().trayWatchdogTimer()->isActive());
        QVERIFY(QTest::qWaitFor([this] { return !w.probe().updating(); }, 20000));
        QVERIFY(log.has("INFO Quota update was cancelled by user."));
        QVERIFY(!w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(QTest::qWaitFor([&] { return worker->isFinished(); }, 10000));

        w.find<QToolButton>("btnRefresh")->click();
        w.probe().refreshTimerFired();
        QVERIFY(log.has("WARN Refresh skipped while Windows is stabilizing after resume."));
        QVERIFY(log.has("WARN Timer fired during Windows resume stabilization, skipping..."));
        QVERIFY(!w.probe().updating());

        w.platform.power->prepareForSleep(false);
        QVERIFY(log.has("WARN Windows resume detected; delaying tray and refresh restart."));
        QVERIFY(w.probe().resumeStabilizationTimer()->isActive());
        QCOMPARE(w.probe().resumeStabilizationTimer()->interval(), 15000);
        QVERIFY(!w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(!w.probe().trayWatchdogTimer()->isActive());

        w.probe().resumeStabilizedTick();
        QVERIFY(log.has(kStabilized));
        QVERIFY(!w.probe().resumeStabilizing());
        QVERIFY(!w.probe().resumeStabilizationTimer()->isActive());
        QVERIFY(w.probe().trayWatchdogTimer()->isActive());
        QVERIFY(w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(!w.probe().workerThread());
        QVERIFY(!tray().shown); // the window is shown: no icon
    }

    // The timers come back a full wait after the last resume event: each resume starts the wait again.
    void eachResumeStartsTheWaitAgain() {
        QVERIFY(openInTray({makeAccount("a.example", "ann")}));
        w.probe().setResumeStabilizationMs(2000);
        qint64 endedAfterLast = -1;
        QElapsedTimer sinceLast;
        const QMetaObject::Connection ended = connect(w.probe().resumeStabilizationTimer(), &QTimer::timeout,
                                                      this, [&] { endedAfterLast = sinceLast.elapsed(); });
        const LogTail log;

        w.platform.power->prepareForSleep(false);
        QTest::qWait(300);
        QVERIFY(w.probe().resumeStabilizing());
        sinceLast.start();
        w.platform.power->prepareForSleep(false);
        QVERIFY(QTest::qWaitFor([&] { return endedAfterLast >= 0; }, 20000));
        disconnect(ended);

        QVERIFY2(endedAfterLast >= 2000, qPrintable(QString::number(endedAfterLast)));
        QCOMPARE(count(log, kStabilized), 1);
        QVERIFY(!w.probe().resumeStabilizing());
        QVERIFY(w.probe().trayWatchdogTimer()->isActive());
        QVERIFY(w.find<QTimer>("tmrRefresh")->isActive());
        // Still in the tray: the icon is put back.
        QVERIFY(w.probe().trayIconVisible());
        QVERIFY(tray().shown);
    }

    // Every sync hands the desktop the setting, the program's name and its path; a failure is a WARN line
    // and nothing on screen.
    void autostartFollowsTheSetting() {
        QVERIFY(openWith({}, false, true));
        const TFakeAutostart& autostart = *w.platform.autostart;
        QVERIFY(!autostart.calls.isEmpty());
        const TFakeAutostart::TCall& atShow = autostart.calls.last();
        QCOMPARE(atShow.name, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
        QCOMPARE(atShow.executable, QCoreApplication::applicationFilePath());
        QVERIFY(atShow.enabled);

        w.find<QCheckBox>("swtAutostart")->setChecked(false);
        QVERIFY(!autostart.calls.last().enabled);
        QVERIFY(!fileState().settings.autoStart);

        const LogTail log;
        w.platform.autostart->failWith = "No space left on device";
        w.find<QCheckBox>("swtAutostart")->setChecked(true);
        QVERIFY(log.has("WARN Windows autostart sync failed: No space left on device"));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(fileState().settings.autoStart);
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
