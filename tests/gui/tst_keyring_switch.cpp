// The settings tab's "keep passwords in the desktop keyring" against a real keyring (with-keyring).
#include "EditorTestSupport.h"
#include "KeyringTestSupport.h"
#include "TestHome.h"
#include "storage/AccountsFile.h"
#include "storage/Scrambler.h"
#include "storage/Secrets.h"

#include <QtTest>

class TestKeyringSwitch : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;
    std::shared_ptr<FaultyStore> store;

    static QByteArray accountsBytes() {
        QFile f(GetAccountsFilePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Clicked as a user would; the message boxes it brings are confirmed and returned.
    QStringList click() {
        ModalAnswerer answers;
        QTest::mouseClick(w.find<QCheckBox>("chkKeyring"), Qt::LeftButton);
        return answers.seen;
    }

private slots:
    void init() {
        store = std::make_shared<FaultyStore>();
        SetKeyringStore(store);
        clearKeyring();
        home.writeConfig(QString());
        QVERIFY(openWith(w, {makeAccount("imap.example.org", "alice")}));
        TMailAccount a = MailAccounts.Get(0);
        a.Password = QStringLiteral("alice-Secret1");
        MailAccounts.Set(0, a);
    }
    void cleanup() { w.close(); }

    void switchesBothWays() {
        auto* box = w.find<QCheckBox>("chkKeyring");
        QVERIFY(box->isEnabled());
        QVERIFY(!box->isChecked());

        QCOMPARE(click(), QStringList());
        QVERIFY(box->isChecked());
        QVERIFY(SecretsInKeyring());
        QCOMPARE(keyringLookup("imap-password alice on imap.example.org:993"),
                 QStringLiteral("alice-Secret1"));
        QVERIFY(!accountsBytes().contains(kScrambledPrefix));

        QCOMPARE(click(), QStringList());
        QVERIFY(!box->isChecked());
        QVERIFY(!SecretsInKeyring());
        QVERIFY(keyringContents().secretByLabel.isEmpty());
        QVERIFY(accountsBytes().contains(EncryptPwd("alice-Secret1").toUtf8()));
    }

    void failedSwitchSaysWhyAndChangesNothing() {
        SaveAccountsToFile(GetAccountsFilePath());
        const QByteArray before = accountsBytes();
        store->failWrite = 1;
        QCOMPARE(click(), QStringList("box: Could not move the passwords into the desktop keyring: Could not "
                                      "store \"Qiv2: IMAP password for alice on imap.example.org\" in the "
                                      "desktop keyring: injected failure"));
        QVERIFY(!w.find<QCheckBox>("chkKeyring")->isChecked());
        QVERIFY(!SecretsInKeyring());
        QCOMPARE(accountsBytes(), before);
        QVERIFY(keyringContents().secretByLabel.isEmpty());
    }

    void disabledWithoutSecretService() {
        w.close();
        store->unavailable = QStringLiteral("no Secret Service answers on the session bus");
        QVERIFY(w.open());
        auto* box = w.find<QCheckBox>("chkKeyring");
        QVERIFY(!box->isEnabled());
        QCOMPARE(box->toolTip(),
                 QStringLiteral(
                     "The desktop keyring cannot be used: no Secret Service answers on the session bus"));
    }
};

QTEST_MAIN(TestKeyringSwitch)
#include "tst_keyring_switch.moc"
