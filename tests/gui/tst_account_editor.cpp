// The account editor without a server: opening, the copy between account and controls, OK, Cancel, keys,
// help, the sign-in area and the protected show-password button.
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "storage/Scrambler.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>

namespace {

using Entries = QList<std::optional<QString>>;

const QString kCreatePrompt =
    "input: Protect passwords | Create a protection password for showing mailbox passwords";
const QString kConfirmPrompt = "input: Protect passwords | Confirm the protection password";
const QString kUnlockPrompt =
    "input: Unlock password | Enter the protection password to show this mailbox password";

TMailAccount fullAccount(const QString& host, const QString& user) {
    TMailAccount a = makeAccount(host, user, 10, 100);
    a.Port = 143;
    a.SSL_Required = false;
    a.Timeout_Seconds = 7;
    a.Webmail = "https://" + host + "/mail";
    return a;
}

QList<TMailAccount> threeAccounts() {
    return {fullAccount("zero.example", "zed"), fullAccount("one.example", "ona"),
            fullAccount("two.example", "tom")};
}

QStringList fieldsOf(const TMailAccount& a) {
    return {
        a.Host,    QString::number(a.Port),          a.User, a.Password, QString::number(a.Timeout_Seconds),
        a.Webmail, a.SSL_Required ? "SSL" : "no SSL"};
}

} // namespace

Q_DECLARE_METATYPE(QList<std::optional<QString>>)

class TestAccountEditor : public QObject {
    Q_OBJECT
    TestHome home;
    EditorFixture w;

    bool passwordRowShown() const {
        return !w.passwordLabel()->isHidden() && !w.lineEdit("edtPassword")->isHidden() &&
               !w.button("btnTogglePassword")->isHidden();
    }
    bool passwordMasked() const {
        return w.lineEdit("edtPassword")->echoMode() == QLineEdit::Password &&
               w.button("btnTogglePassword")->toolTip() == "Show password";
    }

private slots:
    void cleanup() { w.close(); }

    void newAccountDefaults() {
        QVERIFY(openWith(w, threeAccounts()));
        const LogTail log;
        QVERIFY(w.edit(-1));
        QCOMPARE(w.editor->windowTitle(), QString("Add/edit mailbox"));
        QCOMPARE(w.fields(), (QStringList{"", "993", "", "", "5", "", "SSL"}));
        QVERIFY(w.probe().refreshToken().isEmpty());
        QCOMPARE(w.probe().oauth2Provider(), 0);
        QCOMPARE(QApplication::focusWidget(), w.lineEdit("edtHost"));
        QVERIFY(passwordRowShown());
        QVERIFY(passwordMasked());
        QCOMPARE(w.signInCaption()->text(), QString(" --- or sign in with... ---"));
        QCOMPARE(w.button("btnGoogle")->text(), QString("Google"));
        QCOMPARE(w.button("btnYahoo")->text(), QString("Yahoo"));
        QVERIFY(w.button("btnYahoo")->isVisible());
        QCOMPARE(w.button("btnMicrosoft")->text(), QString("Microsoft"));
        QVERIFY(w.button("btnMicrosoft")->isVisible());
        QVERIFY(!w.find<TBusyIndicator>("AniIndicator1")->isVisible());
        QVERIFY(!w.button("btnStopTest")->isVisible());
        // The eye sits right of the field, on its row, and takes the focus after it.
        const QRect field = w.lineEdit("edtPassword")->geometry();
        const QRect eye = w.button("btnTogglePassword")->geometry();
        QCOMPARE(eye.size(), QSize(28, 22));
        QCOMPARE(eye.left(), field.right() + 1 + 4);
        QVERIFY(std::abs(eye.center().y() - field.center().y()) <= 1);
        QCOMPARE(w.lineEdit("edtPassword")->nextInFocusChain(), w.button("btnTogglePassword"));
        QVERIFY(log.has("INFO FormShow: FIndex = -1"));
    }

    void openingAnAccountAfterANewOneShowsOnlyThatAccount() {
        QVERIFY(openWith(w, threeAccounts()));
        QVERIFY(w.edit(-1));
        QTest::keyClicks(w.lineEdit("edtHost"), "typed.example");
        QTest::keyClicks(w.lineEdit("edtPassword"), "typed-Secret");
        w.find<QSpinBox>("spnTimeout")->setValue(30);
        w.button("btnCancel")->click();

        const LogTail log;
        QVERIFY(w.edit(2));
        QCOMPARE(w.fields(), fieldsOf(threeAccounts()[2]));
        QVERIFY(passwordMasked());
        QVERIFY(log.has("INFO FormShow: FIndex = 2"));
        QVERIFY(log.has("INFO AccountToUI: Loaded two.example into edit form"));
        QVERIFY(log.has("INFO FormShow: Loading existing account at index 2"));
    }

    void storedBlanksAreTrimmedTypedBlanksKept() {
        TMailAccount a = fullAccount(" padded.example ", "\tann ");
        a.Password = " pass Word ";
        a.Webmail = "  https://padded.example ";
        QVERIFY(openWith(w, {a}));
        QVERIFY(w.edit(0));
        QCOMPARE(w.fields().mid(0, 6),
                 (QStringList{"padded.example", "143", "ann", " pass Word ", "7", "https://padded.example"}));
        w.button("btnOK")->click();
        TMailAccount stored = MailAccounts.Get(0);
        QCOMPARE(fieldsOf(stored).mid(0, 6),
                 (QStringList{"padded.example", "143", "ann", " pass Word ", "7", "https://padded.example"}));

        QVERIFY(w.edit(0));
        w.lineEdit("edtHost")->setText("  typed.example ");
        w.lineEdit("edtUser")->setText(" bob");
        w.button("btnOK")->click();
        stored = MailAccounts.Get(0);
        QCOMPARE(stored.Host, QString("  typed.example "));
        QCOMPARE(stored.User, QString(" bob"));
    }

    void okChecks_data() {
        QTest::addColumn<bool>("testing");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus"); // the field given the focus; empty: none

        QTest::newRow("a test is running, before any field")
            << true << ""
            << ""
            << ""
            << "Please wait for the test to complete or stop it first."
            << "";
        QTest::newRow("blank host") << false << " \t "
                                    << ""
                                    << ""
                                    << "Host cannot be empty!"
                                    << "edtHost";
        QTest::newRow("blank user") << false << "h.example"
                                    << "  "
                                    << ""
                                    << "User cannot be empty!"
                                    << "edtUser";
        QTest::newRow("blank password") << false << "h.example"
                                        << "ann"
                                        << "   "
                                        << "Enter a password or sign in with Google/Yahoo!"
                                        << "edtPassword";
    }
    void okChecks() {
        QFETCH(bool, testing);
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        QVERIFY(openWith(w, threeAccounts()));
        QVERIFY(w.edit(1));
        w.lineEdit("edtHost")->setText(host);
        w.lineEdit("edtUser")->setText(user);
        w.lineEdit("edtPassword")->setText(password);
        w.button("btnCancel")->setFocus();
        w.probe().setTesting(testing); // as a running test leaves it
        {
            ModalAnswerer answers;
            w.probe().okClick();
            QCOMPARE(answers.seen, QStringList{"box: " + message});
        }
        w.probe().setTesting(false);
        QVERIFY(w.editor->isVisible());
        QVERIFY(!w.main.form->isVisible());
        QCOMPARE(MailAccounts.Items(), threeAccounts());
        if (!focus.isEmpty())
            QCOMPARE(w.editor->focusWidget()->objectName(), focus);
    }

    void okStoresAnEditWithItsQuotaAndAnAdditionWithout() {
        QVERIFY(openWith(w, threeAccounts()));
        const LogTail log;
        QVERIFY(w.edit(1));
        w.lineEdit("edtHost")->setText("changed.example");
        w.find<QSpinBox>("spnPort")->setValue(995);
        w.find<QCheckBox>("swtSSL")->setChecked(true);
        w.button("btnOK")->click();
        QVERIFY(!w.editor->isVisible());
        QVERIFY(w.main.form->isVisible());
        TMailAccount edited = threeAccounts()[1];
        edited.Host = "changed.example";
        edited.Port = 995;
        edited.SSL_Required = true;
        QCOMPARE(MailAccounts.Get(1), edited); // KBUsed 10, KBMax 100 kept
        QCOMPARE(w.main.column(colHost)[1], QString("changed.example"));
        QVERIFY(log.has("INFO Updating account at index 1: changed.example"));
        QVERIFY(log.has("INFO UIToAccount: Saved changed.example from edit form"));

        QVERIFY(w.edit(-1));
        w.lineEdit("edtHost")->setText("new.example");
        w.lineEdit("edtUser")->setText("neo");
        w.lineEdit("edtPassword")->setText("neo-Secret");
        w.button("btnOK")->click();
        QCOMPARE(MailAccounts.Count(), 4);
        const TMailAccount added = MailAccounts.Get(3);
        QCOMPARE(fieldsOf(added), (QStringList{"new.example", "993", "neo", "neo-Secret", "5", "", "SSL"}));
        QCOMPARE(added.KBUsed, 0);
        QCOMPARE(added.KBMax, 0);
        QCOMPARE(added.AuthMethod, 0);
        QVERIFY(log.has("INFO Adding new account: new.example"));
        // The editor writes no file; the main window saves with its next save.
        QCOMPARE(accountsInFile(), threeAccounts());
        QVERIFY(!log.text().contains("neo-Secret"));
    }

    void outOfRangeValuesAreClamped_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("shownPort");
        QTest::addColumn<int>("shownTimeout");
        QTest::newRow("timeout 90") << 993 << 90 << 993 << 60;
        QTest::newRow("timeout 0") << 993 << 0 << 993 << 1;
        QTest::newRow("port 70000") << 70000 << 5 << 65535 << 5;
        QTest::newRow("negative port") << -143 << 5 << 1 << 5;
    }
    void outOfRangeValuesAreClamped() {
        QFETCH(int, port);
        QFETCH(int, timeout);
        QFETCH(int, shownPort);
        QFETCH(int, shownTimeout);
        TMailAccount a = fullAccount("h.example", "ann");
        a.Port = port;
        a.Timeout_Seconds = timeout;
        QVERIFY(openWith(w, {a}));
        QVERIFY(w.edit(0));
        QCOMPARE(w.find<QSpinBox>("spnPort")->value(), shownPort);
        QCOMPARE(w.find<QSpinBox>("spnTimeout")->value(), shownTimeout);
        w.button("btnOK")->click();
        QCOMPARE(MailAccounts.Get(0).Port, shownPort);
        QCOMPARE(MailAccounts.Get(0).Timeout_Seconds, shownTimeout);
    }

    void sslSwitchKeys_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("after");
        QTest::newRow("Left switches on") << false << int(Qt::Key_Left) << true;
        QTest::newRow("Left keeps on") << true << int(Qt::Key_Left) << true;
        QTest::newRow("Right switches off") << true << int(Qt::Key_Right) << false;
        QTest::newRow("Right keeps off") << false << int(Qt::Key_Right) << false;
        QTest::newRow("Enter toggles on") << false << int(Qt::Key_Return) << true;
        QTest::newRow("keypad Enter toggles off") << true << int(Qt::Key_Enter) << false;
        QTest::newRow("Space toggles once") << true << int(Qt::Key_Space) << false;
        QTest::newRow("Up is ignored") << true << int(Qt::Key_Up) << true;
        QTest::newRow("a letter is ignored") << false << int(Qt::Key_A) << false;
    }
    void sslSwitchKeys() {
        QFETCH(bool, on);
        QFETCH(int, key);
        QFETCH(bool, after);
        if (!w.editor)
            QVERIFY(openWith(w, {}));
        QVERIFY(w.edit(-1));
        w.find<QCheckBox>("swtSSL")->setChecked(on);
        w.find<QCheckBox>("swtSSL")->setFocus();
        EditorFixture::key(w.find<QCheckBox>("swtSSL"), Qt::Key(key));
        QCOMPARE(w.find<QCheckBox>("swtSSL")->isChecked(), after);
        if (key == Qt::Key_Left || key == Qt::Key_Right)
            QVERIFY(w.find<QCheckBox>("swtSSL")->hasFocus());
    }

    void leavingWithoutOK_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Cancel") << "Cancel";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("close box") << "close box";
    }
    void leavingWithoutOK() {
        QFETCH(QString, way);
        QVERIFY(openWith(w, threeAccounts()));
        QVERIFY(w.edit(0));
        w.lineEdit("edtHost")->setText("changed.example");
        w.lineEdit("edtPassword")->setText("changed-Secret");
        ModalAnswerer answers;
        if (way == "Cancel")
            w.button("btnCancel")->click();
        else if (way == "Escape")
            EditorFixture::key(w.lineEdit("edtHost"), Qt::Key_Escape);
        else
            QVERIFY(!w.editor->close());
        QVERIFY(!w.editor->isVisible());
        QVERIFY(w.main.form->isVisible());
        QCOMPARE(MailAccounts.Items(), threeAccounts());
        QVERIFY(answers.seen.isEmpty());
    }

    // The release of an Escape whose press closed a message box is not a second Escape.
    void escapeReleaseAloneKeepsTheDialog() {
        QVERIFY(openWith(w, {}));
        QVERIFY(w.edit(-1));
        QTest::sendKeyEvent(QTest::Release, w.lineEdit("edtHost"), Qt::Key_Escape, QString(), {});
        QVERIFY(w.editor->isVisible());
    }

    void help_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("gmailLine");
        QTest::newRow("built in") << ""
                                  << "- Gmail: https://myaccount.google.com/apppasswords";
        QTest::newRow("configured") << "[About]\nAppPasswordHelpUrl=https://help.example.org/app-passwords\n"
                                    << "- Gmail: https://help.example.org/app-passwords";
    }
    void help() {
        QFETCH(QString, config);
        QFETCH(QString, gmailLine);
        home.writeConfig(config);
        QVERIFY(openWith(w, {}));
        QVERIFY(w.edit(-1));
        ModalAnswerer answers;
        w.button("btnHelp")->click();
        QCOMPARE(answers.seen.size(), 1);
        const QStringList lines = answers.seen[0].mid(5).split('\n');
        QCOMPARE(lines, (QStringList{
                            "Authentication methods:",
                            "",
                            "PASSWORD: Use an app-specific password.",
                            gmailLine,
                            "- Yahoo: Create a \"Desktop app\" password in account security",
                            "",
                            "OAUTH2: Click \"Google\", \"Yahoo\" or \"Microsoft\" below the password.",
                            "A browser window will open for you to sign in and grant access.",
                            "Yahoo may ask you to paste the authorization code back into Qiv2.",
                            "For Yahoo Mail scopes, the Yahoo Developer app must usually be an Installed "
                            "Application and have the required Mail permissions/Developer Access enabled.",
                        }));
        home.writeConfig("");
    }

    void grants_data() {
        QTest::addColumn<int>("authMethod");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("label");       // empty: the idle state
        QTest::addColumn<QList<int>>("storedAs"); // AuthMethod, OAuth2Provider after OK
        const QString google = "\u2714 connected via Google";
        QTest::newRow("Google grant") << 1 << 1 << "rt-Secret" << google << QList<int>{1, 1};
        QTest::newRow("Yahoo grant") << 1 << 2 << "rt-Secret"
                                     << "\u2714 connected via Yahoo" << QList<int>{1, 2};
        QTest::newRow("token and provider under AuthMethod 0")
            << 0 << 1 << "rt-Secret" << google << QList<int>{1, 1};
        QTest::newRow("token without provider") << 0 << 0 << "rt-Secret"
                                                << "" << QList<int>{0, 0};
        QTest::newRow("AuthMethod 1 without token") << 1 << 1 << ""
                                                    << "" << QList<int>{0, 0};
    }
    void grants() {
        QFETCH(int, authMethod);
        QFETCH(int, provider);
        QFETCH(QString, token);
        QFETCH(QString, label);
        QFETCH(QList<int>, storedAs);
        TMailAccount a = fullAccount("imap.example", "ann");
        a.AuthMethod = authMethod;
        a.OAuth2Provider = provider;
        a.RefreshToken = token;
        const bool connected = !label.isEmpty();
        if (connected)
            a.Password.clear();
        QVERIFY(openWith(w, {a}));
        const LogTail log;
        QVERIFY(w.edit(0));
        QCOMPARE(w.signInCaption()->text(), connected ? label : QString(" --- or sign in with... ---"));
        QCOMPARE(passwordRowShown(), !connected);
        QCOMPARE(w.button("btnGoogle")->text(), connected ? QString("Reset") : QString("Google"));
        QCOMPARE(w.button("btnYahoo")->isHidden(), connected);
        QCOMPARE(w.button("btnMicrosoft")->isHidden(), connected);
        {
            ModalAnswerer answers;
            w.button("btnOK")->click();
            QCOMPARE(answers.seen, QStringList());
        }
        const TMailAccount stored = MailAccounts.Get(0);
        QCOMPARE((QList<int>{stored.AuthMethod, stored.OAuth2Provider}), storedAs);
        QCOMPARE(stored.RefreshToken, token);
        QVERIFY(token.isEmpty() || !log.text().contains(token));
    }

    void resetDropsTheGrantAndShowsThePasswordRow() {
        TMailAccount a = fullAccount("imap.gmail.com", "ann@gmail.com");
        a.Password.clear();
        a.Port = 993;
        a.SSL_Required = true;
        a.AuthMethod = 1;
        a.OAuth2Provider = 1;
        a.RefreshToken = "rt-Secret";
        QVERIFY(openWith(w, {a}));
        const LogTail log;
        QVERIFY(w.edit(0));
        w.button("btnGoogle")->click();
        QCOMPARE(w.signInCaption()->text(), QString(" --- or sign in with... ---"));
        QCOMPARE(w.button("btnGoogle")->text(), QString("Google"));
        QVERIFY(w.button("btnYahoo")->isVisible());
        QVERIFY(passwordRowShown());
        QCOMPARE(w.fields().mid(0, 2), (QStringList{"imap.gmail.com", "993"}));
        QVERIFY(w.find<QCheckBox>("swtSSL")->isChecked());
        QVERIFY(log.has("INFO OAuth2 authorization reset by user"));
        {
            ModalAnswerer answers;
            w.button("btnOK")->click();
            QCOMPARE(answers.seen, QStringList{"box: Enter a password or sign in with Google/Yahoo!"});
        }
        w.lineEdit("edtPassword")->setText("app-Secret");
        w.button("btnOK")->click();
        const TMailAccount stored = MailAccounts.Get(0);
        QCOMPARE(stored.AuthMethod, 0);
        QCOMPARE(stored.OAuth2Provider, 0);
        QVERIFY(stored.RefreshToken.isEmpty());
        QVERIFY(!log.text().contains("rt-Secret"));
    }

    // A provider whose client is not in qiv2.conf cannot be chosen; its button says which key is missing.
    void signInNeedsConfiguredCredentials_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("toolTips"); // Google, Yahoo, Microsoft; empty: enabled
        const QString where = " in the [OAuth2] section of qiv2.conf";
        QTest::newRow("none configured") << ""
                                         << QStringList{"Set GoogleClientId and GoogleClientSecret" + where,
                                                        "Set YahooClientId and YahooClientSecret" + where,
                                                        "Set MicrosoftClientId" + where};
        QTest::newRow("Google without its secret, Microsoft (no secret)")
            << "[OAuth2]\nGoogleClientId=g\nYahooClientId=y\nYahooClientSecret=s\nMicrosoftClientId=m\n"
            << QStringList{"Set GoogleClientSecret" + where, "", ""};
    }
    void signInNeedsConfiguredCredentials() {
        QFETCH(QString, config);
        QFETCH(QStringList, toolTips);
        home.writeConfig(config);
        const auto restore = qScopeGuard([this] { home.writeConfig(QString()); });
        QVERIFY(openWith(w, {}));
        QVERIFY(w.edit(-1));
        ModalAnswerer answers;
        const char* buttons[] = {"btnGoogle", "btnYahoo", "btnMicrosoft"};
        for (int i = 0; i < 3; ++i) {
            QPushButton* button = w.button(buttons[i]);
            QVERIFY(button->isVisible());
            QCOMPARE(button->isEnabled(), toolTips[i].isEmpty());
            QCOMPARE(button->toolTip(), toolTips[i]);
            if (!button->isEnabled())
                QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(answers.seen, QStringList());
        QVERIFY(!w.probe().oauthPending());
        QCOMPARE(w.button("btnGoogle")->text(), QString("Google"));
        QVERIFY(passwordRowShown());
    }

    void mainWindowOpensTheEditor() {
        QVERIFY(openWith(w, threeAccounts()));
        w.main.find<QTabWidget>("TabMain")->setCurrentIndex(2);
        w.main.key(Qt::Key_Insert, Qt::ControlModifier);
        QVERIFY(QTest::qWaitForWindowActive(w.editor.get()));
        QVERIFY(!w.main.form->isVisible());
        QCOMPARE(w.probe().index(), -1);
        QCOMPARE(w.main.find<QTabWidget>("TabMain")->currentIndex(), 0);
        w.lineEdit("edtHost")->setText("added.example");
        w.lineEdit("edtUser")->setText("ada");
        w.lineEdit("edtPassword")->setText("ada-Secret");
        w.button("btnOK")->click();
        QVERIFY(QTest::qWaitForWindowActive(w.main.form.get()));
        QCOMPARE(w.main.column(colHost).last(), QString("added.example"));

        w.main.click(1);
        w.main.key(Qt::Key_F2);
        QVERIFY(QTest::qWaitForWindowActive(w.editor.get()));
        QCOMPARE(w.lineEdit("edtHost")->text(), QString("one.example"));
        w.button("btnCancel")->click();
        QVERIFY(w.main.form->isVisible());
        QCOMPARE(MailAccounts.Count(), 4);
    }

    void firstRevealCreatesConfirmsAndUnlocks() {
        QVERIFY(openWith(w, threeAccounts()));
        const LogTail log;
        QVERIFY(w.edit(0));
        {
            ModalAnswerer answers({"guard Phrase", "guard Phrase", "guard Phrase"});
            w.button("btnTogglePassword")->click();
            QCOMPARE(answers.seen, (QStringList{kCreatePrompt, kConfirmPrompt, kUnlockPrompt}));
        }
        QCOMPARE(w.lineEdit("edtPassword")->echoMode(), QLineEdit::Normal);
        QCOMPARE(w.button("btnTogglePassword")->toolTip(), QString("Hide password"));
        // Saved at once, with the accounts as the main window holds them.
        const FileState inFile = fileState();
        QVERIFY(!inFile.settings.PasswordViewProtectionPassword.isEmpty());
        QCOMPARE(inFile.accounts, threeAccounts());
        QVERIFY(VerifyProtectionPassword("guard Phrase"));
        QVERIFY(log.has("INFO Password reveal protection enabled."));

        // Hiding asks nothing.
        {
            ModalAnswerer answers;
            w.button("btnTogglePassword")->click();
            QVERIFY(passwordMasked());
            QCOMPARE(answers.seen, QStringList());
        }
        // Shown again, then the next opening masks it.
        {
            ModalAnswerer answers({"guard Phrase"});
            w.button("btnTogglePassword")->click();
            QCOMPARE(answers.seen, QStringList{kUnlockPrompt});
        }
        w.button("btnCancel")->click();
        QVERIFY(w.edit(1));
        QVERIFY(passwordMasked());
        const QString text = log.text();
        QVERIFY(!text.contains("guard Phrase"));
        QVERIFY(!text.contains(threeAccounts()[0].Password));
    }

    void revealRefused_data() {
        QTest::addColumn<QString>("existing"); // protection password already set; empty: none
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<QString>("protection"); // what is set afterwards; empty: nothing
        QTest::addColumn<bool>("shown");

        const QString incorrect = "box: Incorrect protection password.";
        QTest::newRow("entries differ")
            << "" << Entries{"abc", "abd"}
            << QStringList{kCreatePrompt, kConfirmPrompt, "box: The protection passwords do not match."} << ""
            << false;
        QTest::newRow("blanks only") << "" << Entries{" \t "}
                                     << QStringList{kCreatePrompt,
                                                    "box: Protection password cannot be empty."}
                                     << "" << false;
        QTest::newRow("creation cancelled")
            << "" << Entries{std::nullopt} << QStringList{kCreatePrompt} << "" << false;
        QTest::newRow("confirmation cancelled") << "" << Entries{"abc", std::nullopt}
                                                << QStringList{kCreatePrompt, kConfirmPrompt} << "" << false;
        QTest::newRow("surrounding blanks are part of it")
            << "" << Entries{" pw ", " pw ", "pw"}
            << QStringList{kCreatePrompt, kConfirmPrompt, kUnlockPrompt, incorrect} << " pw " << false;
        QTest::newRow("surrounding blanks typed")
            << "" << Entries{" pw ", " pw ", " pw "}
            << QStringList{kCreatePrompt, kConfirmPrompt, kUnlockPrompt} << " pw " << true;
        QTest::newRow("wrong unlock")
            << "right" << Entries{"Right"} << QStringList{kUnlockPrompt, incorrect} << "right" << false;
        QTest::newRow("unlock cancelled")
            << "right" << Entries{std::nullopt} << QStringList{kUnlockPrompt} << "right" << false;
        QTest::newRow("right unlock")
            << "right" << Entries{"right"} << QStringList{kUnlockPrompt} << "right" << true;
    }
    void revealRefused() {
        QFETCH(QString, existing);
        QFETCH(Entries, entries);
        QFETCH(QStringList, seen);
        QFETCH(QString, protection);
        QFETCH(bool, shown);
        TConfigData settings;
        if (!existing.isEmpty()) {
            TheSettings = {};
            SetProtectionPassword(existing);
            settings.PasswordViewProtectionPassword = TheSettings.PasswordViewProtectionPassword;
        }
        QVERIFY(openWith(w, threeAccounts(), settings));
        const QByteArray before = readAll(GetAccountsFilePath());
        QVERIFY(w.edit(0));
        {
            ModalAnswerer answers(entries);
            w.button("btnTogglePassword")->click();
            QCOMPARE(answers.seen, seen);
        }
        QCOMPARE(!passwordMasked(), shown);
        if (protection.isEmpty()) {
            QVERIFY(!IsProtectionPasswordSet());
            QCOMPARE(readAll(GetAccountsFilePath()), before);
        } else {
            QVERIFY(VerifyProtectionPassword(protection));
            QCOMPARE(fileState().settings.PasswordViewProtectionPassword,
                     TheSettings.PasswordViewProtectionPassword);
        }
    }

    void eyeIcon() {
        QVERIFY(openWith(w, {}));
        QVERIFY(w.edit(-1));
        auto icon = [this](bool visible) {
            w.probe().drawPasswordEye(visible);
            return w.find<QLabel>("imgTogglePassword")
                ->pixmap()
                .toImage()
                .convertToFormat(QImage::Format_ARGB32);
        };
        const QImage masked = icon(false);
        const QImage open = icon(true);
        for (const QImage& image : {masked, open}) {
            QCOMPARE(image.size(), QSize(18, 18));
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0); // transparent around the eye
            QCOMPARE(qAlpha(image.pixel(17, 17)), 0);
            QCOMPARE(image.pixel(9, 9), 0xFF5A5A5Au); // the pupil
            QVERIFY(qAlpha(image.pixel(2, 9)) > 0);   // the outline's left end
        }
        // The crossing line, outside the eye, only while masked.
        QVERIFY(qAlpha(masked.pixel(3, 14)) > 0);
        QCOMPARE(qAlpha(open.pixel(3, 14)), 0);
        QCOMPARE(w.find<QLabel>("imgTogglePassword")->geometry(), QRect(5, 2, 18, 18));
        QVERIFY(w.find<QLabel>("imgTogglePassword")->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
};

QTEST_MAIN(TestAccountEditor)
#include "tst_account_editor.moc"
