#include "LogTail.h"
#include "TestAccounts.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "storage/Scrambler.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

namespace {

const QString kFixtures = QStringLiteral(QIV2_FIXTURES);

// An account with every member set, secrets and texts that need escapes among them.
TMailAccount fullAccount() {
    TMailAccount a = testAccount("imap.example.com", "m\u00e9@example.com");
    a.Password = QStringLiteral("p\u00e4ss \"w\\rd\" \U0001F600/");
    a.RefreshToken = QStringLiteral("1//token");
    a.Webmail = QStringLiteral("https://webmail.example.com/");
    // Above 32 bits (a 10 TB plan), and the resources beyond the storage figures.
    a.KBUsed = 2147483648;
    a.KBMax = 10737418240;
    a.QuotaResources = {{"User quota", "STORAGE", 2147483648, 10737418240},
                        {"Domain \"q\" \u00e9", "MESSAGE", 996, 1000},
                        {"Domain \"q\" \u00e9", "X-ANNOTATION-STORAGE", 0, 0}};
    return a;
}

} // namespace

class TestAccountsFile : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir dir;

private slots:
    void init() {
        TheSettings = TConfigData();
        MailAccounts.Clear();
    }

    void writerProducesTheExactCompactFormat() {
        TheSettings.OccupationThreshold = 75;
        TheSettings.RefreshInMinutes = 30;
        TheSettings.startMinimized = true;
        TheSettings.DontShowTutorial = true;
        TMailAccount a = testAccount("mail.example.com", "me@example.com");
        a.Webmail = "https://mail.example.com/";
        a.Timeout_Seconds = 5;
        a.KBUsed = 1;
        a.KBMax = 2;
        MailAccounts.Add(a);
        TMailAccount b = testAccount("h\"q\\", QString::fromUtf8("Nicol\u00f2\t\x01\xF0\x9F\x98\x80\x7F"));
        b.Port = 143;
        b.SSL_Required = false;
        b.Timeout_Seconds = 30;
        b.AuthMethod = 1;
        b.OAuth2Provider = 2;
        MailAccounts.Add(b);

        const QString path = dir.filePath("exact.qiv");
        SaveAccountsToFile(path);
        QCOMPARE(readAll(path), readAll(kFixtures + "/written.qiv"));
        QCOMPARE(posixMode(path), 0600);
    }

    void emptyListWritesEmptyArray() {
        const QString path = dir.filePath("empty.qiv");
        SaveAccountsToFile(path);
        QVERIFY(readAll(path).endsWith(R"("PasswordViewProtectionPassword":""},"Accounts":[]})"));
    }

    void roundTripKeepsEverythingAndScramblesSecrets() {
        TheSettings.autoStart = true;
        SetProtectionPassword("guard");
        for (int i = 0; i < 3; ++i) {
            TMailAccount a =
                testAccount(QString("host%1.example.com").arg(i), QString::fromUtf8("us\u00e9r%1").arg(i));
            a.Password = QString("p\"w\\%1 \u00e8").arg(i);
            a.RefreshToken = i == 1 ? QString(300, 't') : QString();
            a.Port = 143 + i;
            a.KBUsed = 1000 * i;
            a.KBMax = 2000000000;
            a.AuthMethod = i == 1;
            a.OAuth2Provider = i == 1 ? 1 : 0;
            MailAccounts.Add(a);
        }
        const QList<TMailAccount> saved = MailAccounts.Items();
        const TConfigData settings = TheSettings;
        const QString path = dir.filePath("roundtrip.qiv");
        SaveAccountsToFile(path);
        const QByteArray bytes = readAll(path);
        QVERIFY(!bytes.contains("p\\\"w") && !bytes.contains(QByteArray(300, 't')));

        MailAccounts.Clear();
        TheSettings = TConfigData();
        QCOMPARE(LoadAccountsFromFile(path), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Items(), saved);
        QCOMPARE(TheSettings, settings);
    }

    // Each case starts with one sentinel account in the list and a changed threshold.
    void reader_data() {
        QTest::addColumn<QByteArray>("content"); // file content, or "@fixture" for a file under fixtures/
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("hosts"); // MailAccounts afterwards
        QTest::addColumn<int>("threshold");
        QTest::addColumn<QStringList>("logLines");

        using R = TLoadResult;
        const QStringList sentinel{"sentinel"};
        QTest::newRow("missing file")
            << QByteArray("@missing") << int(R::Missing) << sentinel << 80
            << QStringList{"WARN LoadAccountsFromFile: File does not exist: " + dir.filePath("reader.qiv")};
        QTest::newRow("blank file") << QByteArray(" \r\n\t ") << int(R::Empty) << sentinel << 80
                                    << QStringList{"WARN LoadAccountsFromFile: File is empty"};
        QTest::newRow("invalid UTF-8")
            << QByteArray("@invalid-utf8.qiv") << int(R::ReadError) << sentinel << 80
            << QStringList{"ERROR LoadAccountsFromFile: Error reading file: Invalid UTF-8 "
                           "byte sequence"};
        QTest::newRow("not JSON") << QByteArray("{\"Accounts\":[") << int(R::NotJson) << sentinel << 80
                                  << QStringList{"INFO LoadAccountsFromFile: JSON content length: 13",
                                                 "ERROR LoadAccountsFromFile: Failed to parse JSON"};
        for (const char* scalar : {"42", "\"text\"", "null", "true"})
            QTest::newRow(qPrintable(QString("top-level %1").arg(scalar)))
                << QByteArray(scalar) << int(R::UnknownFormat) << QStringList{} << 80
                << QStringList{"ERROR LoadAccountsFromFile: Unknown JSON format"};
        QTest::newRow("empty legacy array")
            << QByteArray("[]") << int(R::Loaded) << QStringList{} << 80
            << QStringList{"INFO LoadAccountsFromFile: Loading legacy format (array)",
                           "INFO LoadAccountsFromFile: Loaded 0 accounts (legacy format)"};
        QTest::newRow("legacy with IMAP_Host")
            << QByteArray("@legacy.qiv") << int(R::Loaded)
            << QStringList{"old.example.com", "new.example.com"} << 80
            << QStringList{"INFO   Loaded account: old.example.com (u1)",
                           "INFO   Loaded account: new.example.com (u2)",
                           "INFO LoadAccountsFromFile: Loaded 2 accounts (legacy format)"};
        QTest::newRow("byte-order mark skipped")
            << QByteArray("@bom.qiv") << int(R::Loaded) << QStringList{"bom.example.com"} << 80
            << QStringList{"INFO LoadAccountsFromFile: JSON content length: 52",
                           "INFO LoadAccountsFromFile: Loading new format (object)"};
        QTest::newRow("only Accounts: default settings, no settings line")
            << QByteArray(R"({"Accounts":[{"Host":"a"}]})") << int(R::Loaded) << QStringList{"a"} << 80
            << QStringList{"INFO LoadAccountsFromFile: Loaded 1 accounts (new format)"};
        QTest::newRow("settings without Accounts")
            << QByteArray(R"({"Settings":{"OccupationThreshold":"90","RefreshMinutes":null}})")
            << int(R::Loaded) << QStringList{} << 90
            << QStringList{"INFO   Loaded settings", "WARN LoadAccountsFromFile: No Accounts array found"};
        QTest::newRow("conversion error keeps what came before")
            << QByteArray("@conversion-error-midway.qiv") << int(R::ConversionError)
            << QStringList{"first.example.com"} << 70
            << QStringList{
                   "ERROR LoadAccountsFromFile: Error parsing JSON: Value of \"Port\" is an object, not a "
                   "number"};
        QTest::newRow("element that is not an object")
            << QByteArray(R"([{"Host":"a"},7])") << int(R::ConversionError) << QStringList{"a"} << 80
            << QStringList{
                   "ERROR LoadAccountsFromFile: Error parsing JSON: Account element is a number, not an "
                   "object"};
        QTest::newRow("Accounts of the wrong type")
            << QByteArray(R"({"Settings":{"autoStart":true},"Accounts":{}})") << int(R::ConversionError)
            << QStringList{} << 80
            << QStringList{
                   "ERROR LoadAccountsFromFile: Error parsing JSON: Value of \"Accounts\" is an object, not "
                   "an array"};
        for (const char* port : {"993.5", "\"abc\"", "99999999999", "true"})
            QTest::newRow(qPrintable(QString("Port %1").arg(port)))
                << QByteArray(R"([{"Host":"ok"},{"Host":"bad","Port":)") + port + "}]"
                << int(R::ConversionError) << QStringList{"ok"} << 80 << QStringList{};
    }
    void reader() {
        QFETCH(QByteArray, content);
        QFETCH(int, result);
        QFETCH(QStringList, hosts);
        QFETCH(int, threshold);
        QFETCH(QStringList, logLines);

        MailAccounts.Add(testAccount("sentinel", "s"));
        TheSettings.OccupationThreshold = 12;
        QString path = dir.filePath("reader.qiv");
        QFile::remove(path);
        if (content == "@missing")
            ;
        else if (content.startsWith('@'))
            path = kFixtures + "/" + QString::fromUtf8(content.mid(1));
        else
            writeBytes(path, content);

        const LogTail log;
        QCOMPARE(int(LoadAccountsFromFile(path)), result);
        QStringList got;
        for (const TMailAccount& a : MailAccounts.Items())
            got << a.Host;
        QCOMPARE(got, hosts);
        QCOMPARE(TheSettings.OccupationThreshold, threshold);
        for (const QString& line : logLines)
            QVERIFY2(log.has(line), qPrintable(line + "\n--- log:\n" + log.text()));
    }

    // A file as the program writes it is read straight from its bytes; every other goes through the general
    // reader. Both must give the same: each text is loaded as it is and once more with a member the plain
    // reader does not take (the general reader ignores it).
    void plainAndGeneralReadersAgree_data() {
        QTest::addColumn<QByteArray>("json");
        TConfigData settings;
        settings.OccupationThreshold = 0;
        settings.autoStart = true;
        QTest::newRow("as written") << SerializeAccounts(settings, {fullAccount(), testAccount("b", "u")});
        QTest::newRow("spaces, order, IMAP_Host, escapes, raw UTF-8")
            << QByteArray(" {\r\n \"Accounts\" : [ { \"Port\" : 143 , \"IMAP_Host\" : \"old.example\" , "
                          "\"User\" : \"t\\u00e9\\t\\b\\f\\n\\r\\\"\\\\\\/ \xc3\xa9\" , \"SSL_Required\" : "
                          "false } , {} ] ,\n\t\"Settings\" : { } } \n");
        QTest::newRow("Host and IMAP_Host")
            << QByteArray(R"({"Accounts":[{"IMAP_Host":"old","Host":" new "}]})");
        QTest::newRow("none") << QByteArray(R"({"Accounts":[]})");
        QTest::newRow("a key twice") << QByteArray(R"({"Accounts":[{"Host":"a","Host":"b"}]})");
        QTest::newRow("null") << QByteArray(R"({"Accounts":[{"Host":null,"Port":993}]})");
        QTest::newRow("numbers the program does not write")
            << QByteArray(R"({"Accounts":[{"Port":0993},{"Port":-0},{"Port":9.9e2}]})");
        QTest::newRow("out of range") << QByteArray(R"({"Accounts":[{"Port":2147483648}]})");
        QTest::newRow("figures above 32 bits, as an older file could not hold")
            << QByteArray(R"({"Accounts":[{"KBUsed":2147483648,"KBMax":-9000000000000000000}]})");
        QTest::newRow("figures beyond 64 bits")
            << QByteArray(R"({"Accounts":[{"KBMax":9223372036854775808}]})");
        QTest::newRow("resources as text") << QByteArray(
            R"({"Accounts":[{"QuotaResources":[{"Root":"","Name":"MESSAGE","Usage":"9","Limit":10}]}]})");
        QTest::newRow("a resource without a member")
            << QByteArray(R"({"Accounts":[{"QuotaResources":[{"Root":"","Name":"MESSAGE","Usage":9}]}]})");
        QTest::newRow("resources not an array") << QByteArray(R"({"Accounts":[{"QuotaResources":{}}]})");
        QTest::newRow("lone surrogate") << QByteArray(R"({"Accounts":[{"User":"\ud800x"}]})");
        QTest::newRow("control character") << QByteArray("{\"Accounts\":[{\"User\":\"a\tb\"}]}");
        QTest::newRow("trailing comma") << QByteArray(R"({"Accounts":[{"Host":"a"},]})");
        QTest::newRow("text after the end") << QByteArray(R"({"Accounts":[]} x)");
    }
    void plainAndGeneralReadersAgree() {
        QFETCH(QByteArray, json);
        struct Loaded {
            int result;
            QList<TMailAccount> accounts;
            TConfigData settings;
            QStringList unreadable;
        };
        auto load = [](const QByteArray& bytes) {
            TheSettings = TConfigData();
            MailAccounts.Clear();
            const int result = int(LoadAccountsFromBytes(bytes));
            return Loaded{result, MailAccounts.Items(), TheSettings, LastLoadReport().UnreadableSecrets};
        };
        const Loaded plain = load(json);
        QByteArray general = json;
        general.insert(general.indexOf('{') + 1, "\"Unknown\":0,");
        const Loaded reference = load(general);
        QCOMPARE(plain.result, reference.result);
        QCOMPARE(plain.accounts, reference.accounts);
        QCOMPARE(plain.settings.OccupationThreshold, reference.settings.OccupationThreshold);
        QCOMPARE(plain.settings.RefreshInMinutes, reference.settings.RefreshInMinutes);
        QCOMPARE(plain.settings.startMinimized, reference.settings.startMinimized);
        QCOMPARE(plain.settings.autoStart, reference.settings.autoStart);
        QCOMPARE(plain.settings.DontShowTutorial, reference.settings.DontShowTutorial);
        QCOMPARE(plain.settings.PasswordViewProtectionPassword,
                 reference.settings.PasswordViewProtectionPassword);
        QCOMPARE(plain.unreadable, reference.unreadable);
        if (QTest::currentDataTag() == QLatin1String("as written"))
            QCOMPARE(plain.accounts.value(0), fullAccount());
    }

    void readerDefaultsAndConversions() {
        const QString path = dir.filePath("defaults.qiv");
        writeBytes(
            path,
            R"({"Settings":{"startMinimized":"true","autoStart":1,"DontShowTutorial":false},"Accounts":[)"
            R"({"Host":" \u0007x.example.com\t"},)"
            R"({"Host":null,"IMAP_Host":"imap.example.com","User":12345,"Port":"993",)"
            R"("SSL_Required":false,"Timeout_Seconds":null,"Webmail":" https:\/\/w\/ ",)"
            R"("KBUsed":"7","KBMax":-1,"AuthMethod":1,"OAuth2Provider":"2","Password":""}]})");
        QCOMPARE(LoadAccountsFromFile(path), TLoadResult::Loaded);
        QVERIFY(TheSettings.startMinimized && TheSettings.autoStart && !TheSettings.DontShowTutorial);
        QCOMPARE(MailAccounts.Count(), 2);
        const TMailAccount a = MailAccounts.Get(0);
        QCOMPARE(a.Host, QString("x.example.com"));
        QCOMPARE(a.Port, 993);
        QCOMPARE(a.SSL_Required, true);
        QCOMPARE(a.Timeout_Seconds, 5);
        QVERIFY(a.User.isEmpty() && a.Password.isEmpty() && a.Webmail.isEmpty() && a.RefreshToken.isEmpty());
        QCOMPARE(a.KBUsed + a.KBMax + a.AuthMethod + a.OAuth2Provider, 0);
        const TMailAccount b = MailAccounts.Get(1);
        QCOMPARE(b.Host, QString("imap.example.com"));
        QCOMPARE(b.User, QString("12345"));
        QCOMPARE(b.Port, 993);
        QCOMPARE(b.SSL_Required, false);
        QCOMPARE(b.Timeout_Seconds, 5);
        QCOMPARE(b.Webmail, QString("https://w/"));
        QCOMPARE(b.KBUsed, 7);
        QCOMPARE(b.KBMax, -1);
        QCOMPARE(b.AuthMethod, 1);
        QCOMPARE(b.OAuth2Provider, 2);
    }

    void unreadablePasswordLoadsEmptyAndKeepsTheAccount() {
        const LogTail log;
        QCOMPARE(LoadAccountsFromFile(kFixtures + "/clear-password.qiv"), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Count(), 1);
        const TMailAccount a = MailAccounts.Get(0);
        QVERIFY(a.Password.isEmpty());
        QCOMPARE(a.Port, 995);
        QCOMPARE(a.KBUsed, 7);
        QVERIFY(log.has("WARN DecryptPwd warning: unsupported legacy encrypted value format"));
    }

    // A write that fails part-way (here: the file-size limit, as on a full disk) leaves the old file whole.
    void failedSaveKeepsTheOldFile() {
        const QString path = dir.filePath("keep.qiv");
        MailAccounts.Add(testAccount("old.example.com", "u"));
        SaveAccountsToFile(path);
        const QByteArray before = readAll(path);

        for (int i = 0; i < 200; ++i)
            MailAccounts.Add(testAccount(QString("new%1.example.com").arg(i), "u"));
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool threw = false;
        try {
            SaveAccountsToFile(path);
        } catch (const TQiv2Error& e) {
            threw = e.message().contains(path);
        }
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &old), 0);
        QVERIFY(threw);
        QCOMPARE(readAll(path), before);
        QCOMPARE(QDir(dir.path()).entryList({"keep.qiv*"}, QDir::Files | QDir::Hidden),
                 QStringList{"keep.qiv"});

        QVERIFY_THROWS_EXCEPTION(TQiv2Error, SaveAccountsToFile(dir.filePath("no/such/folder/x.qiv")));
    }

    // An accounts file that exists but cannot be used at start is copied before anything can overwrite it.
    void unusableFileIsKeptAtStart_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("kept");
        QTest::newRow("not JSON") << QByteArray("{oops") << true;
        QTest::newRow("invalid UTF-8") << readAll(kFixtures + "/invalid-utf8.qiv") << true;
        QTest::newRow("top-level scalar") << QByteArray("\"x\"") << true;
        QTest::newRow("conversion error") << readAll(kFixtures + "/conversion-error-midway.qiv") << true;
        QTest::newRow("good file") << QByteArray(R"({"Accounts":[]})") << false;
        QTest::newRow("blank file") << QByteArray("  ") << false;
        QTest::newRow("missing file") << QByteArray() << false;
    }
    void unusableFileIsKeptAtStart() {
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        const QDir data(home.dataFolder());
        for (const QString& f : data.entryList({"mailboxes.qiv*"}, QDir::Files))
            QVERIFY(QFile::remove(data.filePath(f)));
        if (!content.isEmpty())
            writeBytes(GetAccountsFilePath(), content);

        const LogTail log;
        LoadAccountsAtStart();
        const QStringList copies = data.entryList({"mailboxes.qiv.unreadable.*"}, QDir::Files);
        QCOMPARE(copies.size(), kept ? 1 : 0);
        if (kept) {
            QVERIFY(QRegularExpression("^mailboxes\\.qiv\\.unreadable\\.\\d{8}_\\d{6}$")
                        .match(copies.first())
                        .hasMatch());
            QCOMPARE(readAll(data.filePath(copies.first())), content);
            QCOMPARE(posixMode(data.filePath(copies.first())), 0600);
            QVERIFY(log.has("WARN LoadAccountsFromFile: Kept a copy of the unreadable file: " +
                            data.filePath(copies.first())));
        }
    }
};

QTEST_GUILESS_MAIN(TestAccountsFile)
#include "tst_accounts_file.moc"
