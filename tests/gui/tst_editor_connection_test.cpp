// The editor's connection test against a real Dovecot, and a silent server for stops.
#include "DovecotServer.h"
#include "EditorTestSupport.h"
#include "FakeImapServer.h"
#include "LogTail.h"
#include "TestHome.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

namespace {

const QString kPassword = "alice-Secret1";

} // namespace

class TestEditorConnectionTest : public QObject {
    Q_OBJECT
    TestHome home;
    std::unique_ptr<DovecotServer> dovecot;
    EditorFixture w;

    // The editor on a new account, typed in.
    bool typeAccount(const QString& host, int port, const QString& user, const QString& password, bool ssl,
                     int timeout) {
        if (!w.editor && !w.open())
            return false;
        if (!w.edit(-1))
            return false;
        w.lineEdit("edtHost")->setText(host);
        w.find<QSpinBox>("spnPort")->setValue(port);
        w.lineEdit("edtUser")->setText(user);
        w.lineEdit("edtPassword")->setText(password);
        w.find<QCheckBox>("swtSSL")->setChecked(ssl);
        w.find<QSpinBox>("spnTimeout")->setValue(timeout);
        return true;
    }
    // A new account on a server that never answers, its test started and connected.
    bool startSilentTest(const FakeImapServer& server) {
        // The count is taken before the click, so the wait below ends once exactly one more
        // connection reaches the server, meaning the test's worker has connected; the timeout
        // typed here is 2.
        const int connections = server.connectionCount();
        if (!typeAccount("127.0.0.1", server.port(), "silent", "silent-Secret", false, 2))
            return false;
        w.button("btnTest")->click();
        // The wait gives up after 10000 ms and then returns false.
        return QTest::qWaitFor([&] { return server.connectionCount() == connections + 1; }, 10000);
    }
    // Every condition must hold: no test, the test thread gone, Test, OK and Cancel enabled, and
    // the busy indicator and Stop hidden.
    bool idle() const {
        return !w.probe().testing() && w.button("btnTest")->isEnabled() && w.button("btnOK")->isEnabled() &&
               w.button("btnCancel")->isEnabled() && !w.find<TBusyIndicator>("AniIndicator1")->isVisible() &&
               !w.button("btnStopTest")->isVisible() && !w.probe().testThread();
    }
    // This mirrors idle() except that it does not look at the test thread; Stop must also be
    // enabled.
    bool running() const {
        return w.probe().testing() && !w.button("btnTest")->isEnabled() && !w.button("btnOK")->isEnabled() &&
               !w.button("btnCancel")->isEnabled() && w.find<TBusyIndicator>("AniIndicator1")->isVisible() &&
               w.button("btnStopTest")->isVisible() && w.button("btnStopTest")->isEnabled();
    }
    // Stopped workers end on their own once their server gives up; wait for them and for their threads'
    // release.
    static bool workersEnded(int ms = 20000) {
        // Polls RunningTestWorkers until it reaches zero or ms runs out, then waits 50 ms and runs
        // the pending deferred deletes, so objects released with deleteLater are gone before the
        // next check.
        const bool ended = QTest::qWaitFor([] { return TForm2::RunningTestWorkers() == 0; }, ms);
        QTest::qWait(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return ended;
    }

private slots:
    void initTestCase() {
        // One user, alice, with the quota rule "*:storage=1G".
        dovecot =
            std::make_unique<DovecotServer>(QList<DovecotUser>{{"alice", kPassword, "*:storage=1G", 0}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        // Writes Dovecot's CA certificate path as ExtraCAFile in the [TLS] section of the test
        // home's config.
        home.writeConfig("[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n");
    }
    void cleanup() {
        // Stopped workers must have ended before the editor closes and the next test starts.
        QVERIFY(workersEnded());
        w.close();
    }

    void result_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message"); // ":PORT" stands for the port typed
        QTest::addColumn<QString>("logLevel");
        QTest::newRow("login accepted")
            << "127.0.0.1" << kPassword << "Successful testing connection on 127.0.0.1:PORT"
            << "INFO";
        QTest::newRow("wrong password") << "127.0.0.1"
                                        << "alice-Wrong9"
                                        << "ERROR testing connection on 127.0.0.1:PORT"
                                        << "ERROR";
        // The test checks nothing before it connects.
        QTest::newRow("no host") << "" << kPassword << "ERROR testing connection on :PORT"
                                 << "ERROR";
    }
    void result() {
        QFETCH(QString, host);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, logLevel);
        const int port = dovecot->startTlsPort();
        message.replace(":PORT", ":" + QString::number(port));
        // The tail starts here, so has() and text() see only the lines this row writes.
        const LogTail log;
        QVERIFY(typeAccount(host, port, "alice", password, true, 5));
        {
            // Boxes shown during the test are recorded as "box: " plus their text; the answerer
            // lives only inside this block.
            ModalAnswerer answers;
            w.button("btnTest")->click();
            // The editor is already in the running state straight after the click, before any
            // answer comes.
            QVERIFY(running());
            QCOMPARE(w.probe().testMailbox().Host, host);
            QCOMPARE(w.probe().testMailbox().Password, password);
            QVERIFY(QTest::qWaitFor([&] { return !answers.seen.isEmpty(); }, 30000));
            QCOMPARE(answers.seen, QStringList{"box: " + message});
        }
        QVERIFY(idle());
        QVERIFY(w.editor->isVisible());
        QVERIFY(log.has(logLevel + " " + message));
        // The typed password must not reach the log for any row, including the wrong one.
        QVERIFY(!log.text().contains(password));
        // Testing a connection never adds an account.
        QCOMPARE(MailAccounts.Count(), 0);
    }

    void stopDuringASilentServer() {
        // The silent server accepts connections but never answers, so the test stays running until
        // it is stopped.
        const auto server = FakeImapServer::silent();
        QVERIFY(server);
        const LogTail log;
        ModalAnswerer answers;
        QVERIFY(startSilentTest(*server));
        QVERIFY(running());
        // While it runs: a second test and OK are refused with their messages.
        w.probe().testClick();
        w.probe().okClick();
        QCOMPARE(answers.seen, (QStringList{"box: Test already in progress. Please wait or press Stop.",
                                            "box: Please wait for the test to complete or stop it first."}));
        answers.seen.clear();
        w.button("btnStopTest")->click();
        // The editor is idle as soon as Stop is pressed, even though the stopped worker still
        // waits on the silent server.
        QVERIFY(idle());
        QVERIFY(log.has("INFO Test stop requested..."));

        // A new test at once: only its own result is shown, also after the stopped one has given up.
        w.find<QSpinBox>("spnPort")->setValue(dovecot->startTlsPort());
        w.lineEdit("edtUser")->setText("alice");
        w.lineEdit("edtPassword")->setText(kPassword);
        w.find<QCheckBox>("swtSSL")->setChecked(true);
        w.button("btnTest")->click();
        QVERIFY(QTest::qWaitFor([&] { return !answers.seen.isEmpty(); }, 30000));
        // The wait for the stopped worker and the 100 ms after it give any late answer from that
        // worker time to show up in answers.seen.
        QVERIFY(workersEnded());
        QTest::qWait(100);
        QCOMPARE(answers.seen, QStringList{"box: Successful testing connection on 127.0.0.1:" +
                                           QString::number(dovecot->startTlsPort())});
        QVERIFY(idle());
        QVERIFY(!log.text().contains("silent-Secret"));
        QVERIFY(!log.text().contains(kPassword));
    }

    void escapeStopsATestThenHides() {
        const auto server = FakeImapServer::silent();
        QVERIFY(server);
        ModalAnswerer answers;
        QVERIFY(startSilentTest(*server));
        // The first Escape only stops the test; the editor stays open over the hidden main window.
        EditorFixture::key(w.editor.get(), Qt::Key_Escape);
        QVERIFY(idle());
        QVERIFY(w.editor->isVisible());
        QVERIFY(!w.main.form->isVisible());
        // The second Escape, now that the editor is idle, hides the editor and shows the main
        // window again.
        EditorFixture::key(w.editor.get(), Qt::Key_Escape);
        QVERIFY(!w.editor->isVisible());
        QVERIFY(w.main.form->isVisible());
        QVERIFY(workersEnded());
        QCOMPARE(answers.seen, QStringList());
        QCOMPARE(MailAccounts.Count(), 0);
    }

    // Cancel and the end of the program stop a running test; its late answer reaches nobody.
    void cancelAndDestructionStopATest() {
        const auto server = FakeImapServer::silent();
        QVERIFY(server);
        ModalAnswerer answers;
        QVERIFY(startSilentTest(*server));
        // Cancel goes through the probe because its button is disabled while the test runs; it
        // stops the test and hides the editor.
        w.probe().cancelClick();
        QVERIFY(idle());
        QVERIFY(!w.editor->isVisible());

        // The same silent server is used again; startSilentTest reads a new connection count
        // first.
        QVERIFY(startSilentTest(*server));
        const LogTail log;
        // Closing the fixture with a test still running logs the stop request.
        w.close();
        QVERIFY(log.has("INFO Test stop requested..."));
        QVERIFY(workersEnded());
        // Neither stopped test shows a box, even after its worker has ended.
        QCOMPARE(answers.seen, QStringList());
    }
};

QTEST_MAIN(TestEditorConnectionTest)
#include "tst_editor_connection_test.moc"
