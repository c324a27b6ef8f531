#include "CliRun.h"
#include "LogTail.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "Version.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "platform/InstanceLock.h"
#include "storage/AccountsFile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <unistd.h>

namespace {

const char kSecretPassword[] = "Pa55-w0rd!secret";
const char kSecretToken[] = "1//refresh-token-secret";

} // namespace

class TestCli : public QObject {
    Q_OBJECT
    TestHome home;
    QTemporaryDir scratch;

private slots:
    // The program's own accounts file, with secrets in it.
    void initTestCase() {
        TheSettings.OccupationThreshold = 85;
        TheSettings.autoStart = true;
        TMailAccount a;
        a.Host = "imap.example.com";
        a.User = "alice";
        a.Password = kSecretPassword;
        a.KBUsed = 10;
        a.KBMax = 100;
        MailAccounts.Add(a);
        TMailAccount b;
        b.Host = "imap.gmail.com";
        b.User = "bob@gmail.com";
        b.AuthMethod = 1;
        b.OAuth2Provider = 1;
        b.RefreshToken = kSecretToken;
        b.SSL_Required = false;
        b.Port = 143;
        MailAccounts.Add(b);
        SaveAccountsToFile(GetAccountsFilePath());
    }

    void listTableNeverShowsSecrets() {
        const CliRun r = runCli({"list"});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("#") && lines[0].contains("Host") && lines[0].contains("RefreshToken"));
        QVERIFY(lines[1].contains("imap.example.com") && lines[1].contains("alice"));
        QVERIFY(lines[2].contains("imap.gmail.com") && lines[2].contains("143"));
        QVERIFY(!r.out.contains(kSecretPassword) && !r.out.contains(kSecretToken));
        // Written to the program's log like the desktop program, "Start logging..." first.
        const QByteArray log = readAll(GetLogFilePath());
        QVERIFY(log.contains("] Start logging...\r\n"));
        QVERIFY(log.contains("] LoadAccountsFromFile: Loaded 2 accounts (new format)\r\n"));
        QVERIFY(!log.contains(kSecretPassword) && !log.contains(kSecretToken));
    }

    void listJson() {
        const CliRun r = runCli({"list", "--json"});
        QCOMPARE(r.exitCode, 0);
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &e);
        QVERIFY2(doc.isObject(), qPrintable(e.errorString()));
        const QJsonObject settings = doc.object()["settings"].toObject();
        QCOMPARE(settings["occupation_threshold"].toInt(), 85);
        QCOMPARE(settings["refresh_minutes"].toInt(), 60);
        QCOMPARE(settings["auto_start"].toBool(), true);
        QCOMPARE(settings["protection_password_set"].toBool(), false);
        QCOMPARE(settings.keys().size(), 6);
        const QJsonArray accounts = doc.object()["accounts"].toArray();
        QCOMPARE(accounts.size(), 2);
        const QJsonObject a = accounts[0].toObject();
        QCOMPARE(a["index"].toInt(), 0);
        QCOMPARE(a["host"].toString(), QString("imap.example.com"));
        QCOMPARE(a["kb_used"].toInt(), 10);
        QCOMPARE(a["password_present"].toBool(), true);
        QCOMPARE(a["refresh_token_present"].toBool(), false);
        const QJsonObject b = accounts[1].toObject();
        QCOMPARE(b["ssl_required"].toBool(), false);
        QCOMPARE(b["auth_method"].toInt(), 1);
        QCOMPARE(b["refresh_token_present"].toBool(), true);
        QCOMPARE(b.keys().size(), 13);
        QVERIFY(!r.out.contains(kSecretPassword) && !r.out.contains(kSecretToken));
    }

    void exportWritesAndBacksUp() {
        QTemporaryDir dir;
        const QString target = dir.filePath("out.qiv");
        CliRun r = runCli({"export", target});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.trimmed(), target);
        QCOMPARE(readAll(target), readAll(GetAccountsFilePath()));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.qiv"});

        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("old content");
        f.close();
        r = runCli({"export", target, "--accounts", GetAccountsFilePath()});
        QCOMPARE(r.exitCode, 0);
        const QStringList backups = QDir(dir.path()).entryList({"out.qiv.backup.*"}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        QVERIFY(QRegularExpression("^out\\.qiv\\.backup\\.\\d{8}_\\d{6}$").match(backups[0]).hasMatch());
        QCOMPARE(readAll(dir.filePath(backups[0])), QByteArray("old content"));
        QCOMPARE(readAll(target), readAll(GetAccountsFilePath()));
        QVERIFY(
            readAll(GetLogFilePath()).contains("] Successfully exported 2 accounts to: " + target.toUtf8()));
    }

    void failures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrStart");
        QTest::newRow("no command") << QStringList{} << 2 << "qiv2-cli: missing command";
        QTest::newRow("unknown command")
            << QStringList{"frobnicate"} << 2 << "qiv2-cli: unknown command frobnicate";
        QTest::newRow("unknown option")
            << QStringList{"list", "--xml"} << 2 << "qiv2-cli list: unknown option --xml";
        QTest::newRow("option without value")
            << QStringList{"list", "--accounts"} << 2 << "qiv2-cli list: --accounts needs a value";
        QTest::newRow("export without file")
            << QStringList{"export"} << 2 << "qiv2-cli export: missing argument";
        QTest::newRow("one argument too many")
            << QStringList{"export", "a.qiv", "b.qiv"} << 2 << "qiv2-cli export: unexpected argument b.qiv";
        QTest::newRow("flag with a value") << QStringList{"list", "--accounts=x.qiv", "--json=yes"} << 2
                                           << "qiv2-cli list: --json takes no value";
        QTest::newRow("unknown option before the command")
            << QStringList{"--frobnicate", "list"} << 2 << "qiv2-cli: unknown option --frobnicate";
        QTest::newRow("check's usage errors exit 3")
            << QStringList{"check", "--xml"} << 3 << "qiv2-cli check: unknown option --xml";
        QTest::newRow("missing accounts file")
            << QStringList{"list", "--accounts", "/nonexistent/x.qiv"} << 1
            << "qiv2-cli: the accounts file does not exist: /nonexistent/x.qiv";
        QTest::newRow("export into an impossible place")
            << QStringList{"export", "/nonexistent/folder/x.qiv"} << 1 << "qiv2-cli: Export failed: ";
        QTest::newRow("history's days past the cap")
            << QStringList{"history", "--days", "100001"} << 2
            << "qiv2-cli history: --days needs a whole number from 1 "
               "to 100000 (try 'qiv2-cli history --help')";
    }
    void failures() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, stderrStart);
        const CliRun r = runCli(args);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.err.startsWith(stderrStart), qPrintable(r.err));
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(r.out.isEmpty());
    }

    // A monitoring system shows the plugin's first line: every run that checks nothing still says why.
    void nagiosUnknown_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("stderrStart");
        const QString usage = "qiv2-cli check: ";
        QTest::newRow("unknown option") << QStringList{"check", "--format", "nagios", "--xml"}
                                        << "unknown option --xml" << usage + "unknown option --xml (try";
        QTest::newRow("value missing, one dash and '='")
            << QStringList{"check", "-format=nagios", "--critical"} << "--critical needs a value"
            << usage + "--critical needs a value";
        QTest::newRow("critical out of range")
            << QStringList{"check", "--critical", "101", "--format", "nagios"}
            << "--critical needs a percentage from 0 to 100" << usage + "--critical needs a percentage";
        QTest::newRow("no jobs") << QStringList{"check", "--format=nagios", "--jobs", "0"}
                                 << "--jobs needs a whole number of at least 1" << usage + "--jobs needs";
        QTest::newRow("missing accounts file")
            << QStringList{"check", "--format", "nagios", "--accounts", "/nonexistent/x|y.qiv"}
            << "the accounts file does not exist: /nonexistent/x/y.qiv"
            << "qiv2-cli: the accounts file does not exist: /nonexistent/x|y.qiv";
        const QString broken = scratch.filePath("broken.qiv");
        writeBytes(broken, readAll(QIV2_FIXTURES "/invalid-utf8.qiv"));
        QTest::newRow("unreadable accounts file")
            << QStringList{"check", "--format", "nagios", "--accounts", broken}
            << "cannot read the accounts file " + broken + " (details in "
            << "qiv2-cli: cannot read the accounts file ";
        QTest::newRow("host filter matches nothing")
            << QStringList{"check", "--format", "nagios", "--host", "elsewhere.example"}
            << "no accounts to check"
            << "qiv2-cli check: no accounts to check";
    }
    void nagiosUnknown() {
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        QFETCH(QString, stderrStart);
        const CliRun r = runCli(args);
        QCOMPARE(r.exitCode, 3);
        QVERIFY2(r.out.startsWith("QUOTA UNKNOWN - " + reason) && r.out.endsWith('\n') &&
                     r.out.count('\n') == 1,
                 qPrintable(r.out));
        QVERIFY2(r.err.startsWith(stderrStart), qPrintable(r.err));
        QCOMPARE(r.err.count('\n'), 1);
        // Other formats keep standard output empty.
        const qsizetype at = args.indexOf(QRegularExpression("^-*format(=nagios)?$"));
        QStringList table = args;
        table.replace(at, "--format=table");
        if (args.value(at + 1) == "nagios")
            table.removeAt(at + 1);
        QVERIFY(runCli(table).out.isEmpty());
    }

    // Without a data folder every command refuses with exit 3 and one line naming the folder; nothing is
    // written, in the root folder least of all.
    void noDataFolder_data() {
        QTest::addColumn<bool>("homeSet");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("output");
        const QString cannotCreate =
            QStringLiteral("qiv2-cli: Cannot create the data folder %1/Documents/qiv2: ");
        QTest::newRow("Documents is a file: list")
            << true << QStringList{"list"} << cannotCreate << QString();
        QTest::newRow("Documents is a file: check, with its own accounts file")
            << true << QStringList{"check", "--accounts", "/nonexistent/x.qiv"} << cannotCreate << QString();
        const QString noHome = "Cannot find the data folder qiv2: HOME is not set, so there is no Documents "
                               "folder to keep it in.";
        QTest::newRow("no HOME: export")
            << false << QStringList{"export", "/nonexistent/x.qiv"} << "qiv2-cli: " + noHome << QString();
        QTest::newRow("no HOME: check for nagios")
            << false << QStringList{"check", "--format=nagios"} << "qiv2-cli: " + noHome
            << "QUOTA UNKNOWN - " + noHome + "\n";
    }
    void noDataFolder() {
        QFETCH(bool, homeSet);
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QFETCH(QString, output);
        QTemporaryDir other;
        writeBytes(other.filePath("Documents"), "a file");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (homeSet)
            env.insert("HOME", other.path());
        else
            env.remove("HOME");
        const QStringList rootBefore = QDir("/").entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

        const CliRun r = runCli(args, env);
        QCOMPARE(r.exitCode, 3);
        QVERIFY2(r.err.startsWith(message.arg(other.path())), qPrintable(r.err));
        QCOMPARE(r.err.count('\n'), 1);
        QCOMPARE(r.out, output);
        QCOMPARE(QDir("/").entryList(QDir::AllEntries | QDir::Hidden | QDir::System), rootBefore);
        QCOMPARE(QDir(other.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"Documents"});
        QCOMPARE(readAll(other.filePath("Documents")), QByteArray("a file"));
    }

    // A [Scrambler] value that cannot be used: said once on stderr and once in the log, and the command
    // goes on with the built-in values (the stored password still reads).
    void refusedConfigurationIsSaidOnce() {
        home.writeConfig("[Scrambler]\nKey=abcdef,ghijkl\n");
        const QString error = "Configuration error in " + home.dataFolder() +
                              "/qiv2.conf: [Scrambler] Key must be 13 ASCII characters; the built-in "
                              "scrambler values are used.";
        const LogTail log;
        const CliRun r = runCli({"list", "--json"});
        home.writeConfig(QString());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, "qiv2-cli: " + error + "\n");
        QVERIFY(log.has("ERROR " + error));
        QCOMPARE(log.text().count(error), 1);
        const QJsonArray accounts = QJsonDocument::fromJson(r.out.toUtf8())["accounts"].toArray();
        QCOMPARE(accounts[0]["password_present"].toBool(), true);
    }

    // Secrets that cannot be unscrambled (other [Scrambler] values wrote them) would be exported as empty.
    void exportRefusesSecretsItCannotRead() {
        QTemporaryDir dir;
        const QString target = dir.filePath("x.qiv");
        const QString before = readAll(GetAccountsFilePath());
        home.writeConfig("[Scrambler]\nMaskAddend=219\n");
        CliRun r = runCli({"export", target});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.startsWith("qiv2-cli: cannot unscramble the stored password or refresh token of "
                                  "imap.example.com (alice), imap.gmail.com (bob@gmail.com) "),
                 qPrintable(r.err));
        QVERIFY(!QFile::exists(target));

        r = runCli({"export", target, "--allow-missing-secrets"});
        home.writeConfig(QString());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.trimmed(), target);
        QVERIFY(readAll(target).contains(R"("Password":"","Port":993)"));
        QCOMPARE(readAll(GetAccountsFilePath()), before);
    }

    // The question on the terminal: only y or yes goes on; no answer is no.
    void importAsksFirst_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("imported");
        QTest::newRow("y") << QStringList{} << QByteArray("y\n") << true;
        QTest::newRow("yes") << QStringList{} << QByteArray(" YES\n") << true;
        QTest::newRow("--yes asks nothing") << QStringList{"--yes"} << QByteArray() << true;
        QTest::newRow("n") << QStringList{} << QByteArray("n\n") << false;
        QTest::newRow("anything else") << QStringList{} << QByteArray("sure\n") << false;
        QTest::newRow("empty line") << QStringList{} << QByteArray("\n") << false;
        QTest::newRow("end of input") << QStringList{} << QByteArray() << false;
    }
    void importAsksFirst() {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, input);
        QFETCH(bool, imported);
        QTemporaryDir dir;
        const QString accounts = dir.filePath("mailboxes.qiv");
        QVERIFY(QFile::copy(GetAccountsFilePath(), accounts));
        const QByteArray before = readAll(accounts);
        const QString source = dir.filePath("new.qiv");
        writeBytes(source, R"({"Settings":{"RefreshMinutes":15},"Accounts":[{"Host":"new.example.com"}]})");

        const CliRun r = runCli(QStringList{"import", source, "--accounts", accounts} + options,
                                QProcessEnvironment::systemEnvironment(), input);
        const QString question = "This will replace your current 2 mailbox account(s). Continue? [y/N] ";
        QCOMPARE(r.err.startsWith(question), !options.contains("--yes"));
        const QStringList backups = QDir(dir.path()).entryList({"mailboxes.qiv.backup.*"}, QDir::Files);
        if (!imported) {
            QCOMPARE(r.exitCode, 1);
            QVERIFY(r.err.endsWith("qiv2-cli: import declined; nothing changed\n"));
            QVERIFY(r.out.isEmpty());
            QCOMPARE(readAll(accounts), before);
            QVERIFY(backups.isEmpty());
            return;
        }
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(backups.size(), 1);
        QVERIFY(
            QRegularExpression("^mailboxes\\.qiv\\.backup\\.\\d{8}_\\d{6}$").match(backups[0]).hasMatch());
        QCOMPARE(readAll(dir.filePath(backups[0])), before);
        QCOMPARE(r.out, "Created backup of current accounts: " + dir.filePath(backups[0]) +
                            "\nSuccessfully imported 1 mailbox accounts from: " + source + "\n");
        QCOMPARE(
            readAll(accounts),
            QByteArray(R"({"Settings":{"OccupationThreshold":80,"RefreshMinutes":15,"startMinimized":false,)"
                       R"("autoStart":false,"DontShowTutorial":false,"PasswordViewProtectionPassword":""},)"
                       R"("Accounts":[{"Host":"new.example.com","User":"","Password":"","Port":993,)"
                       R"("SSL_Required":true,"Timeout_Seconds":5,"Webmail":"","KBUsed":0,"KBMax":0,)"
                       R"("AuthMethod":0,"OAuth2Provider":0,"RefreshToken":""}]})"));
    }

    // No accounts: nothing to ask and nothing to back up. A file that cannot be used changes nothing.
    void importIntoNothingAndFailures() {
        QTemporaryDir dir;
        const QString accounts = dir.filePath("mailboxes.qiv");
        CliRun r = runCli({"import", GetAccountsFilePath(), "--accounts", accounts});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.err.isEmpty());
        QCOMPARE(r.out, "Successfully imported 2 mailbox accounts from: " + GetAccountsFilePath() + "\n");
        QCOMPARE(readAll(accounts), readAll(GetAccountsFilePath()));

        const QByteArray before = readAll(accounts);
        writeBytes(dir.filePath("bad.qiv"), readAll(QIV2_FIXTURES "/conversion-error-midway.qiv"));
        r = runCli({"import", dir.filePath("bad.qiv"), "--accounts", accounts, "--yes"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.startsWith("qiv2-cli: Import failed: Error parsing JSON: "), qPrintable(r.err));
        QCOMPARE(readAll(accounts), before);
        QCOMPARE(QDir(dir.path()).entryList({"mailboxes.qiv.backup.*"}, QDir::Files).size(), 1);

        r = runCli({"import", dir.filePath("gone.qiv"), "--accounts", accounts, "--yes"});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, "qiv2-cli: Selected file does not exist: " + dir.filePath("gone.qiv") + "\n");
    }

    // While the desktop program holds its lock it keeps the accounts in memory and would overwrite an import
    // into its accounts file at its next save.
    void importRefusedWhileTheDesktopProgramRuns() {
        const QByteArray before = readAll(GetAccountsFilePath());
        QTemporaryDir dir;
        const QString source = dir.filePath("new.qiv");
        writeBytes(source, R"({"Accounts":[]})");
        TFlockInstanceLock lock;
        QVERIFY(lock.TryLock(QString::fromLatin1(kInstanceLockName)));
        // The accounts file however it is named: as it is, through a link to it or to its folder, a hard
        // link, a detour through "..".
        const QString real = GetAccountsFilePath();
        QVERIFY(QFile::link(real, dir.filePath("link.qiv")));
        QVERIFY(QFile::link(home.dataFolder(), dir.filePath("folder")));
        QVERIFY(::link(QFile::encodeName(real).constData(), QFile::encodeName(dir.filePath("hard.qiv"))) ==
                0);
        for (const QStringList& accounts :
             {QStringList{}, QStringList{"--accounts", dir.filePath("link.qiv")},
              QStringList{"--accounts", dir.filePath("folder/mailboxes.qiv")},
              QStringList{"--accounts", dir.filePath("hard.qiv")},
              QStringList{"--accounts", home.dataFolder() + "/../qiv2/mailboxes.qiv"}}) {
            const CliRun r = runCli(QStringList{"import", source, "--yes"} + accounts);
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(r.err,
                     QString("qiv2-cli: qiv2 is running; quit it first (it would overwrite this change at "
                             "its next save)\n"));
            QCOMPARE(readAll(real), before);
        }
        // Another accounts file is none of its business.
        const CliRun r = runCli({"import", source, "--yes", "--accounts", dir.filePath("other.qiv")});
        QCOMPARE(r.exitCode, 0);
    }

    void exportWithNoAccountsFails() {
        QTemporaryDir dir;
        QFile f(dir.filePath("empty.qiv"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[]");
        f.close();
        const CliRun r = runCli({"export", dir.filePath("x.qiv"), "--accounts", dir.filePath("empty.qiv")});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString("qiv2-cli: No mailbox accounts to export.\n"));
        QVERIFY(!QFile::exists(dir.filePath("x.qiv")));
    }

    void helpOnEachCommand() {
        for (const QStringList& args :
             {QStringList{"--help"}, QStringList{"list", "--help"}, QStringList{"export", "--help"},
              QStringList{"import", "-h"}, QStringList{"help"}, QStringList{"check", "-h"},
              QStringList{"test", "--accounts", "x", "--help"}}) {
            const CliRun r = runCli(args);
            QCOMPARE(r.exitCode, 0);
            QVERIFY(r.out.startsWith("Usage: qiv2-cli"));
            // A command's help shows that command's usage.
            QVERIFY(r.out.startsWith("Usage: qiv2-cli " + (args.size() > 1 ? args.first() : "COMMAND")));
        }
    }

    void version() {
        const CliRun r = runCli({"--version"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QString("qiv2-cli " QIV2_VERSION_STRING "\n"));
        QVERIFY(r.err.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
