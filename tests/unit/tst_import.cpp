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

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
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
        // JSON objects, but not accounts files: neither "Settings" nor "Accounts" (null is absent).
        const QString foreign = QStringLiteral("Not an accounts file: ");
        QTest::newRow("empty object") << QByteArray("{}") << foreign;
        QTest::newRow("package.json")
            << QByteArray(R"({"name":"x","version":"1.0.0","dependencies":{}})") << foreign;
        QTest::newRow("both null") << QByteArray(R"({"Settings":null,"Accounts":null})") << foreign;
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

    // A backup, an export's backup or the copy of an unreadable file kept at start never replaces another
    // file: two in one second (or a name taken already) get a counter. The names of this second and the next
    // are taken here, whatever the clock does meanwhile.
    void backupNamesNeverCollide_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("import backup") << "import";
        QTest::newRow("export backup") << "export";
        QTest::newRow("unreadable copy at start") << "start";
    }
    void backupNamesNeverCollide() {
        QFETCH(QString, kind);
        setState(1);
        const QString target = kind == "export" ? dir.filePath("export.qiv") : GetAccountsFilePath();
        const QString base = target + (kind == "start" ? ".unreadable." : ".backup.");
        if (kind == "start")
            writeBytes(target, "{oops");
        else if (kind == "export")
            writeBytes(target, "the export before");
        const QDateTime now = QDateTime::currentDateTime();
        QStringList taken;
        for (int s = 0; s < 3; ++s) {
            const QString stamp = now.addSecs(s).toString(QStringLiteral("yyyyMMdd_hhmmss"));
            for (const QString& name : {base + stamp, base + stamp + ".1"}) {
                writeBytes(name, name.toUtf8());
                taken << name;
            }
        }

        QStringList made;
        for (int i = 0; i < 2; ++i) {
            const QByteArray before = readAll(target);
            const LogTail log;
            if (kind == "import") {
                MailAccounts.Add(account(QString("imap%1.example.org").arg(i), "more"));
                made << TAccountsImport(QString(), GetAccountsFilePath()).WriteBackup();
                QCOMPARE(readAll(made.last()), SerializeAccounts(TheSettings, MailAccounts.Items()));
            } else {
                if (kind == "export")
                    ExportAccounts(target);
                else
                    QCOMPARE(LoadAccountsAtStart(), TLoadResult::NotJson);
                const QRegularExpression line(kind == "export"
                                                  ? "\\] Created backup: (.*)\\r\\n"
                                                  : "\\] LoadAccountsFromFile: Kept a copy of the "
                                                    "unreadable file: (.*)\\r\\n");
                made << line.match(log.text()).captured(1);
                QCOMPARE(readAll(made.last()), before);
            }
            QVERIFY2(made.last().startsWith(base) && !taken.contains(made.last()), qPrintable(made.last()));
        }
        QVERIFY(made[0] != made[1]);
        for (const QString& name : taken)
            QCOMPARE(readAll(name), name.toUtf8());
        for (const QString& name : taken + made)
            QFile::remove(name);
        QFile::remove(target);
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
