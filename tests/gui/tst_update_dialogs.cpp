// "check update" on the Info tab: its dialogs and the browser, the missing configuration, and the end of the
// program while a check waits for a dialog or for the network.
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestPki.h"
#include "TestUpdateServer.h"
#include "config/Configuration.h"
#include "config/ProgramVersion.h"
#include "update/UpdateCheck.h"

#include <QTcpServer>

namespace {

const QString kPath = QStringLiteral("/versions/qiv.latest");

// Waits for the log line without serving events: whatever the check hands to this thread stays queued.
bool logGainsBlocking(const LogTail& log, const QString& text) {
    for (int i = 0; i < 2000; ++i) {
        if (log.text().contains(text))
            return true;
        QThread::msleep(5);
    }
    return false;
}

} // namespace

class TestUpdateDialogs : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir certs;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<TestUpdateServer> server;
    QTcpServer silent; // takes connections and never answers
    MainWindowFixture w;

    // Only once the window is open: the automatic check of its creation, due at random, would add a dialog.
    void configure(const QString& host) {
        home.writeConfig("[TLS]\nExtraCAFile=" + pki->caCertPath() + "\n[Update]\nHost=" + host + "\n");
    }
    void clickCheckUpdate() { w.find<QPushButton>("btnCheckUpdate")->click(); }

private slots:
    void initTestCase() {
        pki = std::make_unique<TestPki>(certs.path());
        QVERIFY2(pki->generate(), qPrintable(pki->errorString()));
        server = std::make_unique<TestUpdateServer>(pki->serverCertPath(), pki->serverKeyPath());
        QVERIFY(server->start());
        QVERIFY(silent.listen(QHostAddress::LocalHost));
    }
    void cleanup() {
        w.close();
        QCOMPARE(RunningUpdateChecks(), 0);
        home.writeConfig(QString());
    }

    void dialogs_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("reply"); // to a Yes/No question
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("browser");
        const QString installed = GetVersionString();
        const QString available = "A new version of Qiv2 is available.\r\n\r\nAvailable version: 99.0\r\n"
                                  "Installed version: " +
                                  installed + "\r\n\r\nOpen %1 in your browser?";
        QTest::newRow("newer, Yes") << 200 << QByteArray("99.0\n") << "Yes"
                                    << "question: " + available << true;
        QTest::newRow("newer, No") << 200 << QByteArray("99.0\n") << "No"
                                   << "question: " + available << false;
        QTest::newRow("equal")
            << 200 << installed.toUtf8() << ""
            << "box: You are using the latest version available.\r\n\r\nInstalled version: " + installed +
                   "\r\nAvailable version: " + installed
            << false;
        QTest::newRow("missing")
            << 404 << QByteArray("<html/>") << ""
            << "box: Unable to check for updates right now.\r\n\r\nPlease try again later." << false;
    }
    void dialogs() {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, reply);
        QFETCH(QString, shown);
        QFETCH(bool, browser);
        server->setAnswer(kPath, status, answer);
        QVERIFY(w.open());
        configure(server->host());
        ModalAnswerer answerer({reply});
        clickCheckUpdate();
        QVERIFY(
            QTest::qWaitFor([&] { return !answerer.seen.isEmpty() && RunningUpdateChecks() == 0; }, 20000));
        QCOMPARE(answerer.seen, QStringList{shown.arg(server->host())});
        QCOMPARE(w.platform.shell->opened,
                 browser ? QStringList{"https://" + server->host()} : QStringList());
    }

    void notConfigured() {
        home.writeConfig(QString());
        QVERIFY(w.open());
        const int requests = server->requests();
        ModalAnswerer answerer;
        clickCheckUpdate();
        QVERIFY(QTest::qWaitFor([&] { return !answerer.seen.isEmpty(); }, 5000));
        QCOMPARE(answerer.seen, QStringList{"box: Update checks are not configured: set [Update] Host in " +
                                            GetConfigFilePath() + "."});
        QCOMPARE(RunningUpdateChecks(), 0);
        QCOMPARE(server->requests(), requests);
    }

    // The program ends after the check found a version, before its dialog was shown: none is.
    void endBeforeTheDialogShows() {
        server->setAnswer(kPath, 200, "99.0");
        QVERIFY(w.open());
        configure(server->host());
        ModalAnswerer answerer({QStringLiteral("Yes")});
        const LogTail log;
        clickCheckUpdate();
        QVERIFY(logGainsBlocking(log, "Update available: 99.0"));
        w.close();
        QCOMPARE(RunningUpdateChecks(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(answerer.seen, QStringList());
    }

    // The program ends while the check waits for the network: it is stopped, not waited for.
    void endWhileWaitingOnTheNetwork() {
        QVERIFY(w.open());
        configure(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
        ModalAnswerer answerer;
        const LogTail log;
        clickCheckUpdate();
        QVERIFY(QTest::qWaitFor([&] { return log.text().contains("Checking for Qiv2 updates"); }, 5000));
        w.close();
        QCOMPARE(RunningUpdateChecks(), 0);
        QVERIFY2(log.has("WARN Update check network error: stopped, the program is ending"),
                 qPrintable(log.text()));
        QCoreApplication::processEvents();
        QCOMPARE(answerer.seen, QStringList());
    }

    // The program ends while the dialog is open: the check ends with it, and no browser opens. Last: the
    // ending of every running loop stays in force in this process.
    void endWhileTheDialogIsOpen() {
        server->setAnswer(kPath, 200, "99.0");
        QVERIFY(w.open());
        configure(server->host());
        QTimer quit;
        quit.setInterval(10);
        bool quitSent = false;
        connect(&quit, &QTimer::timeout, [&] {
            if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) && !quitSent) {
                quitSent = true;
                QCoreApplication::exit(0); // as the tray's exit ends every running loop
            }
        });
        quit.start();
        clickCheckUpdate();
        QVERIFY(QTest::qWaitFor([&] { return quitSent && RunningUpdateChecks() == 0; }, 20000));
        // The fake goes with the window.
        QCOMPARE(w.platform.shell->opened, QStringList());
        w.close();
    }
};

QTEST_MAIN(TestUpdateDialogs)
#include "tst_update_dialogs.moc"
