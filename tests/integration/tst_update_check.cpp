// The update check against local HTTPS servers with their own CA: answers, time limit, the certificate
// exception and its bounds, checks on their threads with their dialogs, and qiv2-cli version --check.
#include "CliRun.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestPki.h"
#include "TestUpdateServer.h"
#include "config/ProgramVersion.h"
#include "config/TlsConfiguration.h"
#include "oauth2/OAuth2TokenClient.h"
#include "update/UpdateCheck.h"
#include "update/UpdateHelper.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

namespace {

const QString kPath = QStringLiteral("/versions/qiv.latest");

// Records the dialogs a check asked for, in order.
class RecordingDialogs : public IUpdateDialogs {
public:
    QStringList shown;
    void ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) override {
        shown << "available " + siteVer + " " + installedVersion;
    }
    void ShowUpToDate(const QString& siteVer, const QString& installedVersion) override {
        shown << "up to date " + siteVer + " " + installedVersion;
    }
    void ShowUpdateCheckFailed() override { shown << "failed"; }
};

bool waitForChecks() {
    return QTest::qWaitFor([] { return RunningUpdateChecks() == 0; }, 20000);
}

} // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir certs;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<TestUpdateServer> good;      // certificate for 127.0.0.1 and localhost
    std::unique_ptr<TestUpdateServer> wrongName; // issued to wrong.example
    std::unique_ptr<TestUpdateServer> expired;   // issued to wrong.example, expired
    std::unique_ptr<TestUpdateServer> untrusted; // for 127.0.0.1, by a CA nobody trusts
    QTcpServer silent;                           // takes connections and never answers

    // The configuration pointing the check at host, which names certificateDomain's certificate as its own.
    void configure(const QString& host, const QString& certificateDomain = TestPki::wrongHostName()) {
        home.writeConfig("[TLS]\nExtraCAFile=" + pki->caCertPath() + "\n[Update]\nHost=" + host +
                         "\nCertificateDomain=" + certificateDomain + "\n");
    }

    static std::unique_ptr<TestUpdateServer> serve(const QString& cert, const QString& key) {
        auto server = std::make_unique<TestUpdateServer>(cert, key);
        if (!server->start())
            qFatal("cannot start a test update server");
        server->setAnswer(kPath, 200, "2.4.0\n");
        return server;
    }

private slots:
    void init() { good->setAnswer(kPath, 200, "2.4.0\n"); }

    void initTestCase() {
        pki = std::make_unique<TestPki>(certs.path());
        QVERIFY2(pki->generate(), qPrintable(pki->errorString()));
        good = serve(pki->serverCertPath(), pki->serverKeyPath());
        wrongName = serve(pki->wrongNameCertPath(), pki->wrongNameKeyPath());
        expired = serve(pki->expiredWrongNameCertPath(), pki->expiredWrongNameKeyPath());
        untrusted = serve(pki->untrustedServerCertPath(), pki->untrustedServerKeyPath());
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        InitLogging();
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("newer") << 200 << QByteArray(" 2.4.0\r\n") << int(TUpdateCheckOutcome::UpdateAvailable)
                               << "INFO Update available: 2.4.0 (installed: 2.3.0)";
        QTest::newRow("equal") << 200 << QByteArray("2.3.0") << int(TUpdateCheckOutcome::UpToDate)
                               << "INFO Qiv2 is up to date (installed: 2.3.0, available: 2.3.0)";
        QTest::newRow("older") << 200 << QByteArray("2.2.9\n") << int(TUpdateCheckOutcome::UpToDate)
                               << "INFO Qiv2 is up to date (installed: 2.3.0, available: 2.2.9)";
        QTest::newRow("missing") << 404 << QByteArray("<html>gone</html>") << int(TUpdateCheckOutcome::Failed)
                                 << "WARN Update check HTTP error: 404 Not Found";
        QTest::newRow("server error") << 503 << QByteArray() << int(TUpdateCheckOutcome::Failed)
                                      << "WARN Update check HTTP error: 503 Service Unavailable";
        QTest::newRow("a page with 200")
            << 200 << QByteArray("<!DOCTYPE html><html><body>9.9.9</body></html>")
            << int(TUpdateCheckOutcome::Failed) << "WARN Update check answer is not a version";
        QTest::newRow("empty") << 200 << QByteArray() << int(TUpdateCheckOutcome::Failed)
                               << "WARN Update check answer is not a version";
        QTest::newRow("too large") << 200 << QByteArray(4096, '9') << int(TUpdateCheckOutcome::Failed)
                                   << "WARN Update check answer is not a version: larger than 1024 bytes";
    }
    void answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QString, logLine);
        good->setAnswer(kPath, status, body);
        configure(good->host());
        const LogTail log;
        const TUpdateCheckOutcome outcome = CheckForUpdate("2.3.0");
        QVERIFY(log.has("INFO Checking for Qiv2 updates at https://" + good->host() + kPath + "..."));
        QVERIFY2(log.has(logLine), qPrintable(log.text()));
        QCOMPARE(int(outcome.Result), result);
        QCOMPARE(outcome.SiteVer.isEmpty(), result == TUpdateCheckOutcome::Failed);
        if (result == TUpdateCheckOutcome::Failed)
            QCOMPARE("WARN " + outcome.Failure, logLine);
    }

    void redirectIsFollowed() {
        good->setAnswer("/moved", 200, "2.5.0");
        good->setRedirect(kPath, "/moved");
        configure(good->host());
        QCOMPARE(FetchLatestVersion(), QString("2.5.0"));
    }

    void redirectToPlainHttpIsRefused() {
        good->setRedirect(kPath, QStringLiteral("http://%1%2").arg(good->host(), kPath));
        configure(good->host());
        QString failure;
        // Not followed: the redirect itself is the answer.
        QCOMPARE(FetchLatestVersion(&failure), QString());
        QCOMPARE(failure, QString("Update check HTTP error: 302 Found"));
    }

    // The limit is measured: a server that never answers ends the check after about 3 s.
    void serverThatNeverAnswers() {
        configure(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
        QElapsedTimer clock;
        clock.start();
        QString failure;
        QCOMPARE(FetchLatestVersion(&failure), QString());
        const qint64 took = clock.elapsed();
        QCOMPARE(failure, QString("Update check network error: no answer within 3000 ms"));
        QVERIFY2(took >= 2900 && took < 15000, qPrintable(QString::number(took)));
    }

    // A byte every 100 ms never meets the 3 s limit of a wait: the deadline of the whole request ends it.
    // (The program's deadline is 10 s; this one is shorter to spare the test the wait.)
    void drippingServerMeetsTheDeadline() {
        good->setDripping(kPath, QByteArray(200, ' ') + "2.4.0", 100);
        configure(good->host());
        const LogTail log;
        QString failure;
        QCOMPARE(FetchLatestVersion(&failure, 1500), QString());
        QCOMPARE(failure, QString("Update check network error: no whole answer within 1500 ms"));
        QVERIFY(log.has("WARN " + failure));
    }

    void certificateException_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("name mismatch, the update server's domain")
            << "wrongName" << TestPki::wrongHostName() << true
            << "WARN Accepted update TLS certificate hostname exception. Host=127.0.0.1; "
               "SecureFailureReasons=CertCNInvalid; CertName=wrong.example; Subject=CN = wrong.example";
        QTest::newRow("domain in other letters") << "wrongName"
                                                 << "WRONG.Example" << true << QString();
        QTest::newRow("also expired")
            << "expired" << TestPki::wrongHostName() << false
            << "WARN Rejected update TLS certificate. Host=127.0.0.1; "
               "SecureFailureReasons=CertCNInvalid,CertDateInvalid; CertName=wrong.example; "
               "Subject=CN = wrong.example";
        QTest::newRow("another domain")
            << "wrongName"
            << "updates.example.org" << false
            << "WARN Rejected update TLS certificate. Host=127.0.0.1; SecureFailureReasons=CertCNInvalid; "
               "CertName=wrong.example; Subject=CN = wrong.example";
        QTest::newRow("no domain configured") << "wrongName" << QString() << false << QString();
        QTest::newRow("unknown CA")
            << "untrusted"
            << "localhost" << false
            << "WARN Rejected update TLS certificate. Host=127.0.0.1; SecureFailureReasons=InvalidCA; "
               "CertName=localhost; Subject=CN = localhost";
    }
    void certificateException() {
        QFETCH(QString, server);
        QFETCH(QString, domain);
        QFETCH(bool, accepted);
        QFETCH(QString, logLine);
        TestUpdateServer* s = server == "wrongName" ? wrongName.get()
                              : server == "expired" ? expired.get()
                                                    : untrusted.get();
        configure(s->host(), domain);
        const LogTail log;
        QString failure;
        QCOMPARE(FetchLatestVersion(&failure), accepted ? QString("2.4.0") : QString());
        if (!logLine.isEmpty())
            QVERIFY2(log.has(logLine), qPrintable(log.text()));
        if (!accepted)
            QVERIFY2(failure.startsWith("Update check network error: "), qPrintable(failure));
    }

    // The exception holds for the host of [Update] Host only: a redirect to another name of the same
    // machine meets the rule in full.
    void exceptionNotForAnotherHost() {
        good->setRedirect(kPath, QStringLiteral("https://localhost:%1%2").arg(wrongName->port()).arg(kPath));
        configure(QStringLiteral("127.0.0.1:%1").arg(good->port()));
        const LogTail log;
        QCOMPARE(FetchLatestVersion(), QString());
        QVERIFY2(
            log.has(
                "WARN Rejected update TLS certificate. Host=localhost; SecureFailureReasons=CertCNInvalid; "
                "CertName=wrong.example; Subject=CN = wrong.example"),
            qPrintable(log.text()));
    }

    // With the exception configured, every other connection still refuses the same certificate.
    void exceptionOnlyForTheUpdateRequest() {
        configure(wrongName->host());
        TOAuth2Tokens tokens;
        PostOAuth2TokenRequest(QStringLiteral("https://%1/token").arg(wrongName->host()), {{"a", "b"}},
                               tokens);
        QVERIFY2(tokens.Error.startsWith("Network error: "), qPrintable(tokens.Error));

        QSslSocket socket;
        socket.setSslConfiguration(TlsClientConfiguration());
        AcceptExtraRoots(&socket, QStringLiteral("127.0.0.1"));
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), wrongName->port());
        QVERIFY(!socket.waitForEncrypted(10000));
        QVERIFY(!socket.isEncrypted());
    }

    void checksOnTheirThreads_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("newer") << QByteArray("2.4.0") << "2.3.0"
                               << "available 2.4.0 2.3.0";
        QTest::newRow("no installed version is 2.0.0") << QByteArray("2.3.0") << " "
                                                       << "available 2.3.0 2.0.0";
        QTest::newRow("equal") << QByteArray("2.3.0") << "2.3.0"
                               << "up to date 2.3.0 2.3.0";
        QTest::newRow("no version") << QByteArray("oops") << "2.3.0"
                                    << "failed";
    }
    void checksOnTheirThreads() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, installed);
        QFETCH(QString, dialog);
        good->setAnswer(kPath, 200, answer);
        configure(good->host());
        RecordingDialogs dialogs;
        auto channel = std::make_shared<UpdateDialogChannel>(&dialogs);
        // Several checks at once, each with its own dialog.
        RunUpdateCheck(installed, true, channel);
        RunUpdateCheck(installed, true, channel);
        QCOMPARE(RunningUpdateChecks(), 2);
        QVERIFY(waitForChecks());
        QCOMPARE(dialogs.shown, (QStringList{dialog, dialog}));
    }

    // An automatic check runs at about one start in ten, and shows an up-to-date answer to nobody.
    void automaticChecksStayQuiet() {
        good->setAnswer(kPath, 200, "2.3.0");
        configure(good->host());
        RecordingDialogs dialogs;
        auto channel = std::make_shared<UpdateDialogChannel>(&dialogs);
        const int before = good->requests();
        for (int i = 0; i < 20; ++i) {
            RunUpdateCheck("2.3.0", false, channel);
            QTest::qWait(3);
        }
        QVERIFY(waitForChecks());
        QVERIFY(good->requests() - before < 20);
        QCOMPARE(dialogs.shown, QStringList());
    }

    void noHostNoCheck() {
        home.writeConfig(QString());
        RecordingDialogs dialogs;
        const LogTail log;
        RunUpdateCheck("2.3.0", true, std::make_shared<UpdateDialogChannel>(&dialogs));
        QCOMPARE(RunningUpdateChecks(), 0);
        QVERIFY(!log.text().contains("Checking for Qiv2 updates"));
    }

    // The end of the program: a check waiting on the network is stopped at once and shows nothing.
    void stopWhileWaitingOnTheNetwork() {
        configure(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
        RecordingDialogs dialogs;
        auto channel = std::make_shared<UpdateDialogChannel>(&dialogs);
        const LogTail log;
        RunUpdateCheck("2.3.0", true, channel);
        QVERIFY(QTest::qWaitFor([&] { return log.text().contains("Checking for Qiv2 updates"); }, 5000));
        QTest::qWait(200);
        channel->close();
        StopUpdateChecks(10000);
        QCOMPARE(RunningUpdateChecks(), 0);
        QVERIFY2(log.has("WARN Update check network error: stopped, the program is ending"),
                 qPrintable(log.text()));
        QCOMPARE(dialogs.shown, QStringList());
    }

    void cliVersion_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // after the version line; %1 the installed version
        QTest::addColumn<QString>("err");
        QTest::newRow("version only") << QStringList{"version"} << "" << QByteArray() << 0 << ""
                                      << "";
        QTest::newRow("up to date") << QStringList{"version", "--check"} << "good" << QByteArray("2.0") << 0
                                    << "up to date (installed: %1, available: 2.0)\n"
                                    << "";
        QTest::newRow("available") << QStringList{"version", "--check"} << "good" << QByteArray("99.1\n") << 1
                                   << "update available: 99.1 (installed: %1)\n"
                                   << "";
        QTest::newRow("failed") << QStringList{"version", "--check"} << "good" << QByteArray("<html/>") << 2
                                << ""
                                << "qiv2-cli version: Update check answer is not a version\n";
        QTest::newRow("not configured")
            << QStringList{"version", "--check"} << "" << QByteArray() << 3 << ""
            << "qiv2-cli version: update checks are not configured ([Update] Host)\n";
    }
    void cliVersion() {
        QFETCH(QStringList, args);
        QFETCH(QString, host);
        QFETCH(QByteArray, answer);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        good->setAnswer(kPath, 200, answer);
        if (host.isEmpty())
            home.writeConfig(QString());
        else
            configure(good->host());
        const LogTail log;
        const CliRun run = runCli(args);
        QCOMPARE(run.err, err);
        QCOMPARE(run.out, "qiv2 " + GetVersionString() + "\n" + out.replace("%1", GetVersionString()));
        QCOMPARE(run.exitCode, exitCode);
        if (!host.isEmpty())
            QVERIFY(log.has("INFO Checking for Qiv2 updates at https://" + good->host() + kPath + "..."));
    }
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
