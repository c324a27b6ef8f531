#include "LogTail.h"
#include "TestAccounts.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "platform/InstanceLock.h"
#include "storage/AccountsFile.h"
#include "storage/ImportExport.h"
#include "storage/Scrambler.h"

#include <QDir>
#include <QtTest>
#include <unistd.h>

namespace {

const QString kFixtures = QStringLiteral(QIV2_FIXTURES);

TMailAccount account(const QString& host, const QString& user) {
    TMailAccount a = testAccount(host, user);
    a.Password = user + "-Secret1";
    return a;
}

// The state in memory and in the accounts file before an import: accounts (or none) and settings that
// differ from the defaults, the reveal-protection password among them.
void setState(int accounts) {
    TheSettings = TConfigData();
    TheSettings.OccupationThreshold = 70;
    TheSettings.autoStart = true;
    SetProtectionPassword(QStringLiteral("reveal-pw"));
    MailAccounts.Clear();
    for (int i = 0; i < accounts; ++i)
        MailAccounts.Add(account(QString("imap%1.example.com").arg(i), QString("user%1").arg(i)));
    SaveAccountsToFile(GetAccountsFilePath());
}

QStringList backups(const TestHome& home) {
    return QDir(home.dataFolder()).entryList({"mailboxes.qiv.backup.*"}, QDir::Files);
}

} // namespace

class TestImport : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir dir;

private slots:
    void init() {
        for (const QString& f : backups(home))
            QFile::remove(home.dataFolder() + '/' + f);
    }

    // A file the reader cannot use is a failed import: the state before it is back, in memory and on disk,
    // whether there were accounts (and so a backup) or not.
    void unusableFileChangesNothing_data() {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray() << "File does not exist: ";
        QTest::newRow("empty") << QByteArray("") << "File is empty";
        QTest::newRow("not JSON") << QByteArray("{oops") << "Failed to parse JSON";
        QTest::newRow("top-level scalar") << QByteArray("42") << "Unknown JSON format";
        QTest::newRow("invalid UTF-8") << readAll(kFixtures + "/invalid-utf8.qiv") << "Error reading file: ";
        QTest::newRow("conversion error part-way")
            << readAll(kFixtures + "/conversion-error-midway.qiv") << "Error parsing JSON: ";
        QTest::newRow("unreadable") << QByteArray("{\"Accounts\":[]}") << "Error reading file: Cannot open";
    }
    void unusableFileChangesNothing() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const bool unreadable = QByteArray(QTest::currentDataTag()) == "unreadable";
        if (unreadable && geteuid() == 0)
            QSKIP("root reads every file");
        const QString source = dir.filePath("import.qiv");
        QFile::remove(source);
        if (!content.isNull())
            writeBytes(source, content);
        if (unreadable)
            QFile::setPermissions(source, {});

        for (const int accounts : {0, 2}) {
            setState(accounts);
            const QByteArray fileBefore = readAll(GetAccountsFilePath());
            const TConfigData settingsBefore = TheSettings;
            const QList<TMailAccount> accountsBefore = MailAccounts.Items();

            const LogTail log;
            TAccountsImport import(source, GetAccountsFilePath());
            QCOMPARE(import.ReplacedCount(), accounts);
            if (accounts > 0)
                QVERIFY(!import.WriteBackup().isEmpty());
            try {
                import.Run();
                QFAIL("the import did not fail");
            } catch (const TQiv2Error& e) {
                QVERIFY2(e.message().startsWith(reason), qPrintable(e.message()));
                QVERIFY(log.has("ERROR Import failed: " + e.message()));
            }
            QCOMPARE(TheSettings, settingsBefore);
            QCOMPARE(MailAccounts.Items(), accountsBefore);
            QVERIFY(VerifyProtectionPassword(QStringLiteral("reveal-pw")));
            QCOMPARE(readAll(GetAccountsFilePath()), fileBefore);
            QCOMPARE(log.has("INFO Restored backup after import failure"), accounts > 0);
            QCOMPARE(backups(home).size(), accounts > 0 ? 1 : 0);
        }
    }

    // A bare array holds no settings: they go back to their defaults, and both are saved.
    void legacyArrayReplacesAccountsAndSettings() {
        setState(2);
        const QString source = dir.filePath("legacy.qiv");
        writeBytes(source, R"([{"Host":"legacy.example.com","User":"old","Port":"143"}])");
        const LogTail log;
        TAccountsImport import(source, GetAccountsFilePath());
        QCOMPARE(import.Run(), 1);
        QCOMPARE(TheSettings, TConfigData());
        QCOMPARE(MailAccounts.Count(), 1);
        QCOMPARE(MailAccounts.Get(0).Port, 143);
        QCOMPARE(readAll(GetAccountsFilePath()), SerializeAccounts(TConfigData(), MailAccounts.Items()));
        QVERIFY(log.has("INFO Successfully imported 1 accounts from: " + source));
        QVERIFY(backups(home).isEmpty()); // a backup is the caller's choice (WriteBackup)
    }

    // Two imports in one second write the same backup name; no backup is ever deleted.
    void backupsOfOneSecondShareTheName() {
        setState(1);
        const QString first = TAccountsImport(QString(), GetAccountsFilePath()).WriteBackup();
        MailAccounts.Add(account("imap9.example.com", "user9"));
        const QString second = TAccountsImport(QString(), GetAccountsFilePath()).WriteBackup();
        if (first != second)
            QSKIP("the second changed between the two backups");
        QCOMPARE(backups(home), QStringList{QFileInfo(first).fileName()});
        QCOMPARE(readAll(second), SerializeAccounts(TheSettings, MailAccounts.Items()));
    }

    // Accounts whose secrets other [Scrambler] values wrote load without them, and the report names them.
    void unreadableSecretsAreReported() {
        const QString path = dir.filePath("other-key.qiv");
        home.writeConfig("[Scrambler]\nMaskAddend=219\n");
        MailAccounts.Clear();
        MailAccounts.Add(account("a.example.com", "alice"));
        TMailAccount noSecret = account("b.example.com", "bob");
        noSecret.Password.clear();
        MailAccounts.Add(noSecret);
        SaveAccountsToFile(path);
        home.writeConfig(QString());
        QCOMPARE(LoadAccountsFromFile(path), TLoadResult::Loaded);
        QCOMPARE(LastLoadReport().UnreadableSecrets, QStringList{"a.example.com (alice)"});
        QCOMPARE(LoadAccountsFromFile(kFixtures + "/written.qiv"), TLoadResult::Loaded);
        QVERIFY(LastLoadReport().UnreadableSecrets.isEmpty());
    }

    // The desktop program's lock, held by the same primitive, is seen; a look does not keep it.
    void desktopProgramLock() {
        QVERIFY(!IsDesktopProgramRunning());
        {
            TFlockInstanceLock lock;
            QVERIFY(lock.TryLock(QString::fromLatin1(kInstanceLockName)));
            QVERIFY(IsDesktopProgramRunning());
        }
        QVERIFY(!IsDesktopProgramRunning());
        TFlockInstanceLock again;
        QVERIFY(again.TryLock(QString::fromLatin1(kInstanceLockName)));
    }
};

QTEST_GUILESS_MAIN(TestImport)
#include "tst_import.moc"
