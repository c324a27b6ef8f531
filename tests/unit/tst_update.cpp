// The update check's rules: version comparison, the automatic check's odds, the certificate exception's
// reasons and name matching, and the [Update] settings.
#include "TestHome.h"
#include "config/Configuration.h"
#include "update/UpdateHelper.h"

#include <QTime>
#include <QtTest>

class TestUpdate : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void isNewerVersion_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        QTest::newRow("last part") << "2.3.1"
                                   << "2.3.0" << true;
        QTest::newRow("numbers, not text") << "2.10.0"
                                           << "2.9.9" << true;
        QTest::newRow("missing part is 0") << "2.3"
                                           << "2.3.0" << false;
        QTest::newRow("missing part is 0, other side") << "2.3.0"
                                                       << "2.3" << false;
        QTest::newRow("fewer parts, bigger first") << "3"
                                                   << "2.9.9" << true;
        QTest::newRow("text part is 0") << "2.x.1"
                                        << "2.0.0" << true;
        QTest::newRow("older") << "2.2.9"
                               << "2.3.0" << false;
        QTest::newRow("equal") << "2.3.0"
                               << "2.3.0" << false;
        QTest::newRow("white space around") << " 2.4.0\r\n"
                                            << "2.3.0" << true;
        QTest::newRow("four parts") << "2.3.0.1"
                                    << "2.3.0" << true;
        QTest::newRow("an error page") << "<html>Not Found</html>"
                                       << "2.3.0" << false;
        QTest::newRow("empty against empty") << ""
                                             << "" << false;
    }
    void isNewerVersion() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        QCOMPARE(IsNewerVersion(a, b), newer);
        // Never both ways.
        if (newer)
            QVERIFY(!IsNewerVersion(b, a));
    }

    void versionTexts() {
        QCOMPARE(NormalizeVersion(QString()), QString("2.0.0"));
        QCOMPARE(NormalizeVersion(" \t\r\n"), QString("2.0.0"));
        QCOMPARE(NormalizeVersion(" 2.3.0 "), QString("2.3.0"));
        for (const char* good : {"2", "2.3.1", "10.0.0.65535"})
            QVERIFY2(IsVersionText(good), good);
        for (const char* bad : {"", "2.", ".2", "2..3", "v2.3", "2.3-rc1", "2.3.0\n<html>", "2 .3"})
            QVERIFY2(!IsVersionText(bad), bad);
    }

    void automaticCheckDue_data() {
        QTest::addColumn<int>("msec");
        QTest::addColumn<bool>("due");
        QTest::newRow("8") << 8 << true;
        QTest::newRow("998") << 998 << true;
        QTest::newRow("0") << 0 << false;
        QTest::newRow("80") << 80 << false;
        QTest::newRow("999") << 999 << false;
    }
    void automaticCheckDue() {
        QFETCH(int, msec);
        QFETCH(bool, due);
        QCOMPARE(AutomaticCheckDue(QTime(12, 0, 0, msec)), due);
        int dueCount = 0;
        for (int ms = 0; ms < 1000; ++ms)
            dueCount += AutomaticCheckDue(QTime(0, 0, 0, ms)) ? 1 : 0;
        QCOMPARE(dueCount, 100);
    }

    void subjectHasCN_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("has");
        QTest::newRow("plain") << "CN=updates.example.org"
                               << "updates.example.org" << true;
        QTest::newRow("spaces and quotes") << "CN = \"updates.example.org\""
                                           << "updates.example.org" << true;
        QTest::newRow("case") << "cn=Updates.Example.ORG"
                              << "updates.example.org" << true;
        QTest::newRow("among others, comma") << "C = DE, O = Example, CN = updates.example.org"
                                             << "updates.example.org" << true;
        QTest::newRow("among others, semicolon") << "O=Example;CN=other.example;CN=updates.example.org"
                                                 << "updates.example.org" << true;
        QTest::newRow("empty pieces") << ",,;CN=updates.example.org;;"
                                      << "updates.example.org" << true;
        QTest::newRow("one quote only") << "CN=\"updates.example.org"
                                        << "updates.example.org" << false;
        QTest::newRow("a lone quote") << "CN=\""
                                      << "\"" << true;
        QTest::newRow("other key") << "O=updates.example.org"
                                   << "updates.example.org" << false;
        QTest::newRow("CN inside a longer key") << "XCN=updates.example.org"
                                                << "updates.example.org" << false;
        QTest::newRow("no =") << "updates.example.org"
                              << "updates.example.org" << false;
        QTest::newRow("= first") << "=updates.example.org"
                                 << "updates.example.org" << false;
        QTest::newRow("value part of a name") << "CN=evil-updates.example.org"
                                              << "updates.example.org" << false;
        QTest::newRow("empty subject") << ""
                                       << "updates.example.org" << false;
    }
    void subjectHasCN() {
        QFETCH(QString, subject);
        QFETCH(QString, value);
        QFETCH(bool, has);
        QCOMPARE(SubjectHasCN(subject, value), has);
    }

    void certificateMatchesUpdateDomain_data() {
        QTest::addColumn<QString>("certName");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<bool>("matches");
        QTest::newRow("name") << " updates.example.org "
                              << "O=Example"
                              << "updates.example.org" << true;
        QTest::newRow("whole subject") << ""
                                       << "Updates.Example.org"
                                       << "updates.example.org" << true;
        QTest::newRow("CN in subject") << "x"
                                       << "O = Example, CN = updates.example.org"
                                       << "updates.example.org" << true;
        QTest::newRow("other") << "other.example"
                               << "CN = other.example"
                               << "updates.example.org" << false;
        // No configured domain: no certificate is the update server's, not even a nameless one.
        QTest::newRow("no domain") << ""
                                   << ""
                                   << "" << false;
    }
    void certificateMatchesUpdateDomain() {
        QFETCH(QString, certName);
        QFETCH(QString, subject);
        QFETCH(QString, domain);
        QFETCH(bool, matches);
        QCOMPARE(CertificateMatchesUpdateDomain(certName, subject, domain), matches);
    }

    void secureFailureReasons_data() {
        QTest::addColumn<QList<int>>("errors");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << QList<int>{} << "none";
        QTest::newRow("name") << QList<int>{QSslError::HostNameMismatch} << "CertCNInvalid";
        QTest::newRow("name and expiry, bit order")
            << QList<int>{QSslError::CertificateExpired, QSslError::HostNameMismatch}
            << "CertCNInvalid,CertDateInvalid";
        QTest::newRow("not yet valid") << QList<int>{QSslError::CertificateNotYetValid} << "CertDateInvalid";
        QTest::newRow("unknown issuer, self-signed, once")
            << QList<int>{QSslError::UnableToGetLocalIssuerCertificate, QSslError::SelfSignedCertificate,
                          QSslError::UnableToVerifyFirstCertificate}
            << "InvalidCA";
        QTest::newRow("revoked") << QList<int>{QSslError::CertificateRevoked} << "CertRevoked";
        QTest::newRow("purpose") << QList<int>{QSslError::InvalidPurpose} << "CertWrongUsage";
        QTest::newRow("the rest") << QList<int>{QSslError::CertificateSignatureFailed,
                                                QSslError::PathLengthExceeded}
                                  << "InvalidCert";
    }
    void secureFailureReasons() {
        QFETCH(QList<int>, errors);
        QFETCH(QString, text);
        QList<QSslError> sslErrors;
        for (int e : errors)
            sslErrors << QSslError(QSslError::SslError(e));
        QCOMPARE(SecureFailureReasonsToText(SecureFailureReasons(sslErrors)), text);
    }

    void allReasonNames() {
        QCOMPARE(SecureFailureReasonsToText(0x1FF), QString("CertRevFailed,InvalidCert,CertRevoked,InvalidCA,"
                                                            "CertCNInvalid,CertDateInvalid,CertWrongUsage,"
                                                            "SecurityChannelError,CertNotAccepted"));
    }

    void updateSettings_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing: no checks") << ""
                                            << "" << false;
        QTest::newRow("name") << "[Update]\nHost=updates.example.org\n"
                              << "updates.example.org" << false;
        QTest::newRow("name and port") << "[Update]\nHost=Updates.Example:8443\n"
                                       << "Updates.Example:8443" << false;
        QTest::newRow("address and port") << "[Update]\nHost=127.0.0.1:8443\n"
                                          << "127.0.0.1:8443" << false;
        QTest::newRow("a path") << "[Update]\nHost=example.org/evil\n"
                                << "" << true;
        QTest::newRow("user part") << "[Update]\nHost=me@example.org\n"
                                   << "" << true;
        QTest::newRow("a bad port") << "[Update]\nHost=example.org:http\n"
                                    << "" << true;
        QTest::newRow("a scheme") << "[Update]\nHost=\"https://example.org\"\n"
                                  << "" << true;
    }
    void updateSettings() {
        QFETCH(QString, ini);
        QFETCH(QString, host);
        QFETCH(bool, refused);
        home.writeConfig(ini + "CertificateDomain=updates.example.net\n");
        QCOMPARE(UpdateHost(), host);
        QCOMPARE(AppConfig()->Errors.filter("[Update] Host").size(), refused ? 1 : 0);
        QCOMPARE(UpdateURL(), "https://" + host + "/versions/qiv.latest");
        if (!ini.isEmpty())
            QCOMPARE(AppConfig()->Update.CertificateDomain, QString("updates.example.net"));
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
