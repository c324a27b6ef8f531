#include "TestHome.h"
#include "config/Configuration.h"
#include "model/FormatByteSize.h"
#include "model/MailAccountClass.h"

#include <QtTest>

class TestModel : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void recordDefaults() {
        const TMailAccount a;
        QCOMPARE(a.Port, 993);
        QCOMPARE(a.Timeout_Seconds, 10); // not the reader's 5
        QVERIFY(a.Host.isEmpty() && a.Password.isEmpty() && a.RefreshToken.isEmpty());
        QCOMPARE(a.KBUsed + a.KBMax + a.AuthMethod + a.OAuth2Provider, 0);

        const TConfigData c;
        QCOMPARE(c.OccupationThreshold, 80);
        QCOMPARE(c.RefreshInMinutes, 60);
        QVERIFY(!c.startMinimized && !c.autoStart && !c.DontShowTutorial);

        const TQuota q;
        QVERIFY(q.Used == 0 && q.Max == 0 && q.Percent == 0 && !q.EndWithError && q.Error.isEmpty());
    }

    void listReadsCopiesAndZeroOutsideRange() {
        TMailAccountList list;
        for (const char* host : {"a", "b", "c"}) {
            TMailAccount a;
            a.Host = host;
            list.Add(a);
        }
        TMailAccount copy = list.Get(1);
        copy.Host = "changed";
        QCOMPARE(list.Get(1).Host, QString("b"));
        list.Set(1, copy);
        QCOMPARE(list.Get(1).Host, QString("changed"));

        for (qsizetype i : {qsizetype(-1), qsizetype(3), qsizetype(5)}) {
            const TMailAccount z = list.Get(i);
            QCOMPARE(z.Port, 0);
            QCOMPARE(z.Timeout_Seconds, 0);
            QCOMPARE(z.SSL_Required, false);
            QVERIFY(z.Host.isEmpty());
        }
        list.Delete(0);
        QCOMPARE(list.Count(), 2);
        QCOMPARE(list.Get(0).Host, QString("changed"));
    }

    void formatByteSize_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-1) << "N/A";
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.00 KB";
        QTest::newRow("1536") << qint64(1536) << "1.50 KB";
        QTest::newRow("just below MB") << qint64(1048575) << "1024.00 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.00 GB";
        QTest::newRow("2^40") << (qint64(1) << 40) << "1.00 TB";
        QTest::newRow("no group separator") << (qint64(5000) << 40) << "5000.00 TB";
        QTest::newRow("30 000 000 KB") << qint64(30000000) * 1024 << "28.61 GB";
    }
    void formatByteSize() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QLocale::setDefault(QLocale::c());
        QCOMPARE(FormatByteSize(bytes), text);
    }

    void formatByteSizeUsesLocaleSeparator() {
        QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
        QCOMPARE(FormatByteSize(1536), QString("1,50 KB"));
        QCOMPARE(FormatByteSize(qint64(5000) << 40), QString("5000,00 TB"));
        QLocale::setDefault(QLocale::c());
    }

    void configurationDefaultsAndOverrides() {
        TAppConfig c = *AppConfig();
        QCOMPARE(c.Scrambler.Key, QByteArray(kDefaultScramblerKey));
        QCOMPARE(c.Scrambler.Key.size(), 13);
        QCOMPARE(c.Scrambler.MaskMultiplier, kDefaultMaskMultiplier);
        QCOMPARE(c.Scrambler.MaskAddend, kDefaultMaskAddend);
        QVERIFY(c.ExtraCAFile.isEmpty());

        home.writeConfig("[Scrambler]\nKey=\"ab#;,cdefghij\"\nMaskMultiplier=3\n"
                         "[TLS]\nExtraCAFile=/tmp/ca.pem\n");
        c = *AppConfig();
        QCOMPARE(c.Scrambler.Key, QByteArray("ab#;,cdefghij"));
        QCOMPARE(c.Scrambler.MaskMultiplier, 3);
        QCOMPARE(c.Scrambler.MaskAddend, kDefaultMaskAddend); // not given: built in
        QVERIFY(c.Errors.isEmpty());
        QCOMPARE(c.ExtraCAFile, QString("/tmp/ca.pem"));
        home.writeConfig(QString());
        QCOMPARE(AppConfig()->Scrambler.Key, QByteArray(kDefaultScramblerKey));
    }
};

QTEST_GUILESS_MAIN(TestModel)
#include "tst_model.moc"
