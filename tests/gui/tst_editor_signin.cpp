// The editor's Google, Yahoo and Microsoft sign-in against the test OAuth2 provider, with a browser that
// consents (xdg-open on PATH), the real loopback server, and Dovecot checking the new grant over XOAUTH2;
// the sign-in worker when the editor is cancelled, ends or is asked for a second sign-in meanwhile; and
// Microsoft's grants in the main window's checks: refresh tokens that rotate, and one that is refused.
#include "CliRun.h"
#include "EditorTestSupport.h"
#include "FakeXdgOpen.h"
#include "LogTail.h"
#include "OAuth2Peers.h"
#include "TestHome.h"
#include "imap/IMAPQuotaHelper.h"
#include "model/FormatByteSize.h"
#include "oauth2/OAuth2Helper.h"
#include "platform/XdgShellOpener.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSpinBox>
#include <QTcpServer>
#include <QToolButton>

namespace {

const QString kClientSecret = QStringLiteral("client-Secret-77");
const QString kYahooPrompt = "input: Yahoo authorization | Complete sign-in in the browser, then paste the "
                             "authorization code shown by Yahoo";
using Consent = TestOAuth2Provider::Consent;

// Answers Yahoo's code prompt as a person who read the code on the provider's page: only once the browser
// has shown it, with blanks around it.
class CodePaster : public QObject {
public:
    explicit CodePaster(const TestOAuth2Provider& provider)
        : FProvider(provider), FBefore(provider.lastCode()) {
        connect(&FTimer, &QTimer::timeout, this, [this] {
            auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            const QString code = FProvider.lastCode();
            if (!input || code == FBefore)
                return;
            prompt = input->windowTitle() + " | " + input->labelText();
            masked = input->textEchoMode() == QLineEdit::Password;
            input->setTextValue("  " + code + " \t");
            input->accept();
        });
        FTimer.start(10);
    }
    QString prompt;
    bool masked = false;

private:
    const TestOAuth2Provider& FProvider;
    const QString FBefore;
    QTimer FTimer;
};

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class TestEditorSignIn : public QObject {
    Q_OBJECT
    TestHome home;
    OAuth2Peers peers;
    TXdgShellOpener browser; // xdg-open: the fake browser on PATH
    EditorFixture w;
    QTemporaryDir pages;

    TestOAuth2Provider& provider() { return *peers.provider; }
    QString browserPage() const {
        QFile f(pages.filePath("page.html"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool idle() const {
        return !w.probe().oauthPending() && w.signInCaption()->text() == " --- or sign in with... ---" &&
               w.button("btnGoogle")->text() == "Google" && w.button("btnYahoo")->isVisible() &&
               w.button("btnMicrosoft")->isVisible() && w.lineEdit("edtPassword")->isVisible();
    }
    bool pending() const {
        return w.probe().oauthPending() &&
               w.signInCaption()->text() == "\u2014 browser authorization in progress \u2014" &&
               w.button("btnGoogle")->text() == "Stop" && !w.button("btnYahoo")->isVisible() &&
               !w.button("btnMicrosoft")->isVisible() && !w.lineEdit("edtPassword")->isVisible();
    }
    // The main window checks all accounts, as its refresh button does.
    bool refreshAll() {
        w.main.find<QToolButton>("btnRefresh")->click();
        return QTest::qWaitFor([this] { return !w.main.probe().updating(); }, 30000);
    }
    QString rowToolTip(int row) const {
        const auto* model = w.main.grid()->Model();
        return model->data(model->index(row, colHost), Qt::ToolTipRole).toString();
    }
    // A sign-in started on a new account, its browser at the provider.
    bool startSignIn(const char* button) {
        if (!w.editor && !w.open())
            return false;
        if (!w.edit(-1))
            return false;
        w.lineEdit("edtUser")->setText("alice");
        const qsizetype before = provider().authorizationRequests().size();
        w.button(button)->click();
        return pending() &&
               QTest::qWaitFor([&] { return provider().authorizationRequests().size() > before; }, 20000);
    }
    static bool workersEnded(int ms = 20000) {
        const bool ended = QTest::qWaitFor([] { return TForm2::RunningSignInWorkers() == 0; }, ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return ended;
    }
    // The loopback server has stopped listening.
    static bool callbackPortFree() {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, OAuth2CallbackPort);
    }
    // Nothing the sign-ins used or received is in the log: tokens, codes, the client secret, the
    // authorization URL's query.
    void verifyNoSecretInLog() {
        QFile log(GetLogFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QStringList secrets = provider().issued() << kClientSecret << "client_id="
                                                  << "code_challenge";
        for (const auto& request : provider().authorizationRequests())
            secrets << request.value("state");
        for (const QString& secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(secret));
    }

private slots:
    void initTestCase() {
        DovecotServer::Options options;
        options.listenOn993 = true;
        QVERIFY2(peers.start({{"alice", "alice-Password1", "*:storage=1G", 1024 * 1024}}, options),
                 qPrintable(peers.error));
        home.writeConfig(peers.config(kClientSecret));
        qputenv("PATH", QIV2_FAKE_BROWSER_DIR ":" + qgetenv("PATH"));
        qputenv("FAKE_BROWSER_CA", QFile::encodeName(peers.pki->caCertPath()));
        qputenv("FAKE_BROWSER_PAGE", QFile::encodeName(pages.filePath("page.html")));
        w.shell = &browser;
    }
    void cleanup() {
        QVERIFY(workersEnded());
        w.close();
        provider().setConsent(Consent::Allow);
        provider().setTokenDelayMs(0);
        QFile::remove(pages.filePath("page.html"));
    }
    void cleanupTestCase() { verifyNoSecretInLog(); }

    void googleSignInThenQuotaOverXOAuth2() {
        const LogTail log;
        ModalAnswerer answers;
        QVERIFY(startSignIn("btnGoogle"));
        QVERIFY(QTest::qWaitFor([&] { return !w.probe().oauthPending(); }, 20000));
        QCOMPARE(answers.seen, QStringList());
        QCOMPARE(w.signInCaption()->text(), QString("\u2714 connected via Google"));
        QCOMPARE(w.button("btnGoogle")->text(), QString("Reset"));
        QVERIFY(!w.lineEdit("edtPassword")->isVisible());
        QCOMPARE(w.fields().mid(0, 3), (QStringList{"127.0.0.1", "993", "alice"}));
        QVERIFY(w.find<QCheckBox>("swtSSL")->isChecked());
        QTRY_VERIFY(browserPage().contains("Authorization Successful"));

        const auto request = provider().authorizationRequests().last();
        QCOMPARE(request.value("client_id"), QString("client-Google"));
        QCOMPARE(request.value("redirect_uri"), QString("http://127.0.0.1:19842"));
        QCOMPARE(request.value("response_type"), QString("code"));
        QCOMPARE(request.value("access_type"), QString("offline"));
        // PKCE: a code someone else slips into the loopback redirect cannot be exchanged here.
        QCOMPARE(request.value("code_challenge_method"), QString("S256"));
        QVERIFY(provider().tokenRequests().last().contains("&code_verifier="));
        for (const QString& line :
             {QString("INFO Starting OAuth2 sign-in for Google"),
              "INFO OAuth2 auth request ready for Google (redirect=http://127.0.0.1:19842, scope=" +
                  OAuth2Scope(1) + ", nonce=False, pkce=True)",
              QString("INFO Browser opened for OAuth2 consent"),
              QString("INFO OAuth2 authorization code received"),
              QString("INFO OAuth2 sign-in successful for Google")})
            QVERIFY2(log.has(line), qPrintable(line + "\n" + log.text()));

        w.button("btnOK")->click();
        const TMailAccount account = MailAccounts.Get(0);
        QCOMPARE(account.AuthMethod, 1);
        QCOMPARE(account.OAuth2Provider, 1);
        QVERIFY(provider().issued().contains(account.RefreshToken));
        if (!peers.dovecot->listensOn993())
            QSKIP(qPrintable("port 993: " + peers.dovecot->port993Error()));
        TQuota quota;
        ConnectAndGetQuota(account, quota);
        QVERIFY2(!quota.EndWithError, qPrintable(quota.Error));
        QCOMPARE(quota.Max, 1048576);
        QVERIFY(log.has("INFO >>> XOAUTH2 authentication successful"));
    }

    // A Microsoft account added in the editor and one added by qiv2-cli with a device code, both checked by
    // the main window and by qiv2-cli check. Every check gets a new refresh token and spends the old one, so
    // each check going through shows the one before it kept the new token.
    void microsoftAccountsCheckedByBothPrograms() {
        QFile::remove(GetAccountsFilePath());
        provider().setDeviceScript({"authorization_pending", "grant"}, 0);
        const CliRun device = runCli({"signin", "microsoft", "--device", "--user", "alice"});
        QVERIFY2(device.exitCode == 0, qPrintable(device.err));

        const LogTail log;
        QVERIFY(w.open());
        QCOMPARE(MailAccounts.Count(), 1);
        QVERIFY(startSignIn("btnMicrosoft"));
        QVERIFY(QTest::qWaitFor([&] { return !w.probe().oauthPending(); }, 20000));
        QCOMPARE(w.signInCaption()->text(), QString("\u2714 connected via Microsoft"));
        QCOMPARE(w.button("btnGoogle")->text(), QString("Reset"));
        QVERIFY(!w.button("btnMicrosoft")->isVisible());
        QCOMPARE(w.fields().mid(0, 3), (QStringList{"127.0.0.1", "993", "alice"}));
        QVERIFY(w.find<QCheckBox>("swtSSL")->isChecked());
        const auto request = provider().authorizationRequests().last();
        QCOMPARE(request.value("client_id"), QString("client-Microsoft"));
        QCOMPARE(request.value("code_challenge_method"), QString("S256"));
        QCOMPARE(provider().tenants().last(), QString(OAuth2Peers::kMicrosoftTenant));
        QVERIFY(
            log.has("INFO OAuth2 auth request ready for Microsoft (redirect=http://127.0.0.1:19842, scope=" +
                    OAuth2Scope(3) + ", nonce=False, pkce=True)"));
        if (!peers.dovecot->listensOn993())
            QSKIP(qPrintable("port 993: " + peers.dovecot->port993Error()));
        // The connection test spends the grant the dialog holds: the dialog takes the new one, which OK
        // stores.
        const QString signedIn = w.probe().refreshToken();
        {
            ModalAnswerer answers;
            w.button("btnTest")->click();
            QVERIFY(QTest::qWaitFor([&] { return !answers.seen.isEmpty(); }, 30000));
            QCOMPARE(answers.seen, QStringList{"box: Successful testing connection on 127.0.0.1:993"});
        }
        QVERIFY(QTest::qWaitFor([&] { return w.probe().refreshToken() != signedIn; }, 20000));
        QVERIFY(provider().issued().contains(w.probe().refreshToken()));
        w.button("btnOK")->click();
        QCOMPARE(MailAccounts.Count(), 2);

        const QString full = FormatByteSize(qint64(1048576) * 1024);
        for (int round = 0; round < 2; ++round) {
            const QStringList before{MailAccounts.Get(0).RefreshToken, MailAccounts.Get(1).RefreshToken};
            QVERIFY(refreshAll());
            QCOMPARE(w.main.column(colMax), (QStringList{full, full}));
            // Saved the moment they came: the file holds the new tokens, not the spent ones.
            const QList<TMailAccount> inFile = accountsInFile();
            for (int i = 0; i < 2; ++i) {
                QVERIFY(inFile[i].RefreshToken != before[i]);
                QCOMPARE(inFile[i].RefreshToken, MailAccounts.Get(i).RefreshToken);
            }
        }
        const CliRun check = runCli({"check", "--format", "json"});
        QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
        const QJsonArray results = QJsonDocument::fromJson(check.out.toUtf8()).array();
        QCOMPARE(results.size(), 2);
        for (const QJsonValue& r : results)
            QCOMPARE(r.toObject()["limit_kb"].toInt(), 1048576);
    }

    // A grant the provider refuses (invalid_grant) says "sign in again" in the row's error and tooltip and
    // is not offered again at the next check; a new sign-in in the editor ends it.
    void refusedGrantAsksToSignInAgain() {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.User = "alice";
        a.AuthMethod = 1;
        a.OAuth2Provider = 3;
        a.RefreshToken = "rt-refused-ms";
        if (!peers.dovecot->listensOn993())
            QSKIP(qPrintable("port 993: " + peers.dovecot->port993Error()));
        QVERIFY(openWith(w, {a}));
        const qsizetype requests = provider().tokenRequests().size();
        QVERIFY(refreshAll());
        QCOMPARE(provider().tokenRequests().size(), requests + 1);
        QCOMPARE(w.main.grid()->Cells(colMax, 0), QString("-"));
        const QString tip = rowToolTip(0);
        QVERIFY2(
            tip.contains("Last error: Sign in again: Microsoft refused the stored sign-in (invalid_grant: "
                         "AADSTS70000: The refresh token has expired or was revoked. Trace ID: 1234)"),
            qPrintable(tip));
        QVERIFY2(
            tip.contains("Sign in again: Edit the account and press Microsoft (its sign-in was refused)"),
            qPrintable(tip));
        QVERIFY(refreshAll());
        QCOMPARE(provider().tokenRequests().size(), requests + 1);

        QVERIFY(w.edit(0));
        w.button("btnGoogle")->click(); // Reset
        w.button("btnMicrosoft")->click();
        QVERIFY(QTest::qWaitFor([&] { return !w.probe().oauthPending(); }, 20000));
        QCOMPARE(w.signInCaption()->text(), QString("\u2714 connected via Microsoft"));
        w.button("btnOK")->click();
        QVERIFY(refreshAll());
        QCOMPARE(w.main.grid()->Cells(colMax, 0), FormatByteSize(qint64(1048576) * 1024));
        QVERIFY(!rowToolTip(0).contains("Sign in again: Edit"));
    }

    // Every way a Google sign-in fails ends in the idle state with its message and no grant.
    void googleFailures_data() {
        QTest::addColumn<int>("consent");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("page"); // what the browser shows last
        QTest::newRow("consent refused") << int(Consent::Refuse) << "Authorization failed: access_denied"
                                         << "Error: access_denied";
        QTest::newRow("redirect with another state")
            << int(Consent::WrongState) << "Authorization failed: Authorization timed out. Please try again."
            << "Authorization Failed";
        QTest::newRow("no redirect in time")
            << int(Consent::Ignore) << "Authorization failed: Authorization timed out. Please try again."
            << "Sign in to continue";
    }
    void googleFailures() {
        QFETCH(int, consent);
        QFETCH(QString, message);
        QFETCH(QString, page);
        provider().setConsent(Consent(consent));
        QVERIFY(w.open());
        w.probe().setOAuthWaits(1500, 5000);
        const qsizetype tokenRequests = provider().tokenRequests().size();
        ModalAnswerer answers;
        QVERIFY(startSignIn("btnGoogle"));
        QVERIFY(QTest::qWaitFor([&] { return !answers.seen.isEmpty(); }, 20000));
        QCOMPARE(answers.seen, QStringList{"box: " + message});
        QVERIFY(idle());
        QVERIFY(w.probe().refreshToken().isEmpty());
        // The browser may still be writing the page it was answered with.
        QTRY_VERIFY2(browserPage().contains(page), qPrintable(browserPage()));
        QCOMPARE(provider().tokenRequests().size(), tokenRequests); // a code with another state is dropped
        QVERIFY(workersEnded());
        QVERIFY(callbackPortFree());
    }

    // No browser opens: the desktop's answer is logged, without the address's query. As for any address the
    // desktop cannot open, the editor shows nothing and waits, here until Stop.
    void noBrowserOpens() {
        const FakeXdgOpen xdgOpen("exit 3");
        QVERIFY(w.open());
        QVERIFY(w.edit(-1));
        const LogTail log;
        w.button("btnGoogle")->click();
        QVERIFY(pending());
        QVERIFY(QTest::qWaitFor([&] { return log.text().contains("] OpenWithShell: "); }, 20000));
        QVERIFY2(log.has("WARN OpenWithShell: the desktop could not open " + provider().url("/authorize") +
                         ": no application opens it (exit status 3)"),
                 qPrintable(log.text()));
        QCOMPARE(xdgOpen.calls().size(), 1);
        QVERIFY(pending());
        w.button("btnGoogle")->click();
        QVERIFY(idle());
    }

    void yahooWithThePastedCode() {
        const LogTail log;
        CodePaster paster(provider());
        QVERIFY(startSignIn("btnYahoo"));
        QVERIFY(QTest::qWaitFor([&] { return !w.probe().oauthPending(); }, 20000));
        QCOMPARE("input: " + paster.prompt, kYahooPrompt);
        QVERIFY(paster.masked);
        QCOMPARE(w.signInCaption()->text(), QString("\u2714 connected via Yahoo"));
        QCOMPARE(w.fields().mid(0, 2), (QStringList{"127.0.0.1", "993"}));
        QCOMPARE(w.probe().oauth2Provider(), 2);
        QVERIFY(provider().issued().contains(w.probe().refreshToken()));

        const auto request = provider().authorizationRequests().last();
        QCOMPARE(request.value("redirect_uri"), QString("oob"));
        QCOMPARE(request.value("code_challenge_method"), QString("S256"));
        QCOMPARE(request.value("language"), QString("en-us"));
        QVERIFY(provider().tokenRequests().last().contains("&code_verifier="));
        QVERIFY(log.has("INFO OAuth2 auth request ready for Yahoo (redirect=oob, scope=mail-r, nonce=True, "
                        "pkce=True)"));
        QVERIFY(log.has("INFO Yahoo OAuth2 uses out-of-band authorization code entry"));
    }

    void yahooPromptCancelledOrWrongCode_data() {
        QTest::addColumn<std::optional<QString>>("entry");
        QTest::addColumn<QString>("message");
        QTest::newRow("prompt cancelled")
            << std::optional<QString>() << "Authorization failed: Authorization cancelled or no code entered";
        QTest::newRow("blank code") << std::optional<QString>(" ")
                                    << "Authorization failed: Authorization cancelled or no code entered";
        QTest::newRow("wrong code") << std::optional<QString>("code-wrong")
                                    << "Token exchange failed: invalid_grant: Bad authorization code.";
    }
    void yahooPromptCancelledOrWrongCode() {
        QFETCH(std::optional<QString>, entry);
        QFETCH(QString, message);
        ModalAnswerer answers({entry});
        QVERIFY(startSignIn("btnYahoo"));
        QVERIFY(QTest::qWaitFor([&] { return answers.seen.size() == 2; }, 20000));
        QCOMPARE(answers.seen, (QStringList{kYahooPrompt, "box: " + message}));
        QVERIFY(idle());
        QVERIFY(w.probe().refreshToken().isEmpty());
    }

    // Stop or Cancel while Google waits: idle at once, the worker and its server gone within a slice or so.
    void stopOrCancelDuringTheWait_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("Stop") << "btnGoogle";
        QTest::newRow("Cancel") << "btnCancel";
    }
    void stopOrCancelDuringTheWait() {
        QFETCH(QString, button);
        provider().setConsent(Consent::Ignore);
        ModalAnswerer answers;
        QVERIFY(startSignIn("btnGoogle"));
        const LogTail log;
        w.button(qPrintable(button))->click();
        QVERIFY(!w.probe().oauthPending());
        QCOMPARE(w.editor->isVisible(), button == "btnGoogle");
        QVERIFY(log.has("INFO Authorization cancelled by user."));
        QVERIFY(workersEnded(2000));
        QVERIFY(callbackPortFree());
        QCOMPARE(answers.seen, QStringList());
        QVERIFY(w.probe().refreshToken().isEmpty());
    }

    // The program ends while the worker waits for the token endpoint, longer than the editor waits for it:
    // the editor goes, the worker's late success reaches nobody.
    void programEndsDuringTheTokenExchange() {
        provider().setTokenDelayMs(3000);
        const qsizetype tokenRequests = provider().tokenRequests().size();
        ModalAnswerer answers;
        QVERIFY(w.open());
        w.probe().setOAuthWaits(120000, 200);
        QVERIFY(startSignIn("btnGoogle"));
        QVERIFY(QTest::qWaitFor([&] { return provider().tokenRequests().size() > tokenRequests; }, 20000));
        const LogTail log;
        w.close();
        QVERIFY(log.has("INFO Authorization cancelled by user."));
        QVERIFY(log.has("WARN OAuth worker still running after timeout"));
        QVERIFY(TForm2::RunningSignInWorkers() > 0);
        QVERIFY(workersEnded());
        QVERIFY(log.has("INFO OAuth2 token obtained successfully (expires in 3599s)"));
        QCOMPARE(answers.seen, QStringList());
        QCOMPARE(MailAccounts.Count(), 0);
    }

    // A second sign-in while the first one's worker still waits for its token: refused until it has ended.
    void secondSignInWhileTheFirstCloses() {
        provider().setTokenDelayMs(4000);
        const qsizetype tokenRequests = provider().tokenRequests().size();
        QVERIFY(startSignIn("btnGoogle"));
        QVERIFY(QTest::qWaitFor([&] { return provider().tokenRequests().size() > tokenRequests; }, 20000));
        w.button("btnGoogle")->click(); // Stop
        QVERIFY(idle());
        {
            const LogTail log;
            ModalAnswerer answers;
            w.button("btnGoogle")->click();
            QCOMPARE(
                answers.seen,
                QStringList{"box: Previous authorization is still closing. Please try again in a moment."});
            QVERIFY(log.has("WARN OAuth worker still running after timeout"));
            QVERIFY(idle());
        }
        QVERIFY(workersEnded());
        QVERIFY(w.probe().refreshToken().isEmpty()); // the first one's late token reached nobody

        provider().setConsent(Consent::Ignore);
        w.button("btnGoogle")->click();
        QVERIFY(pending());
        w.button("btnGoogle")->click();
        QVERIFY(idle());
    }
};

QTEST_MAIN(TestEditorSignIn)
#include "tst_editor_signin.moc"
