// [Secrets] Store in qiv2.conf: how it is read, and how setting it keeps the rest of a hand-written file.
#include "TestHome.h"
#include "config/Configuration.h"
#include "storage/Secrets.h"

#include <QtTest>

class TestSecretsSetting : public QObject {
    Q_OBJECT
    TestHome home;

    QString config() const {
        QFile f(GetConfigFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void read_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("keyring");
        QTest::addColumn<bool>("error");
        QTest::newRow("absent") << "" << false << false;
        QTest::newRow("file") << "[Secrets]\nStore=file\n" << false << false;
        QTest::newRow("keyring, any case") << "[Secrets]\nStore= Keyring \n" << true << false;
        QTest::newRow("unknown") << "[Secrets]\nStore=wallet\n" << false << true;
    }
    void read() {
        QFETCH(QString, ini);
        QFETCH(bool, keyring);
        QFETCH(bool, error);
        home.writeConfig(ini);
        QCOMPARE(SecretsInKeyring(), keyring);
        QCOMPARE(AppConfig()->Errors.join(' ').contains("[Secrets] Store must be file or keyring"), error);
    }

    void write_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("no file") << QString() << "[Secrets]\nStore=keyring\n";
        QTest::newRow("other sections and comments kept")
            << "; mine\n[TLS]\nExtraCAFile=/etc/ca.pem\n"
            << "; mine\n[TLS]\nExtraCAFile=/etc/ca.pem\n\n[Secrets]\nStore=keyring\n";
        QTest::newRow("replaced in its section")
            << "[Secrets]\n# chosen by hand\n  Store = file\n[Update]\nHost=u.example.org\n"
            << "[Secrets]\n# chosen by hand\nStore=keyring\n[Update]\nHost=u.example.org\n";
        QTest::newRow("added to its section") << "[Secrets]\n[Update]\nStore=file\n"
                                              << "[Secrets]\nStore=keyring\n[Update]\nStore=file\n";
    }
    void write() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFile::remove(GetConfigFilePath());
        if (!before.isNull())
            home.writeConfig(before);
        WriteSecretsStoreSetting(true);
        QCOMPARE(config(), after);
        QVERIFY(SecretsInKeyring());
        WriteSecretsStoreSetting(false);
        QCOMPARE(config(), QString(after).replace("Store=keyring", "Store=file"));
        QVERIFY(!SecretsInKeyring());
    }
};

QTEST_GUILESS_MAIN(TestSecretsSetting)
#include "tst_secrets_setting.moc"
