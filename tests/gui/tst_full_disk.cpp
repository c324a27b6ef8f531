// Saves on a disk that is really full: the data folder on a small tmpfs of the test's own, filled up
// (tests/support/SmallDisk.h). Every whole-file write of the two programs keeps the old file byte for byte,
// leaves no temporary file behind, and tells the user (a message box, or stderr and the exit status) and
// the log; the log is kept off the full disk through a link, so that it can take the line. Also a read-only
// data folder, where the log cannot be written at all.
#include "CliRun.h"
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "platform/XdgAutostart.h"
#include "storage/Secrets.h"
#include "storage/SecretsStoreSwitch.h"
#include "ui/common/StatusWidgets.h"

#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {

// Taken before main, while the process has one thread: every mount below is this test's alone.
const QString kNoMounts = PrivateMounts();

const QString kNoSpace = QStringLiteral("No space left on device");

// Every file under folder whose name starts with prefix, by path, with its bytes (a link: its target); the
// filler is left out.
QMap<QString, QByteArray> filesUnder(const QString& folder, const QString& prefix = QString()) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == SmallDisk::fillerName() || !it.fileName().startsWith(prefix))
            continue;
        const QFileInfo info(path);
        files.insert(path, info.isSymLink() ? info.symLinkTarget().toUtf8() : readAll(path));
    }
    return files;
}

// "LEVEL text" as a line of the log, text its start.
bool logged(const LogTail& log, const QString& levelAndStart) {
    const QString level = levelAndStart.section(' ', 0, 0);
    const QString start = levelAndStart.section(' ', 1);
    return log.text().contains(
        QRegularExpression("\\[" + level + "\\] \\[TID:\\d+\\] " + QRegularExpression::escape(start)));
}

// A keyring in memory, for a switch of the secrets' store.
class MemoryStore : public ISecretStore {
public:
    QMap<QString, QString> items;
    QString Unavailable() override { return QString(); }
    TSecretRead Read(const TSecretId& id) override {
        return items.contains(id.Key()) ? TSecretRead{TSecretReadResult::Found, items.value(id.Key()), {}}
                                        : TSecretRead{};
    }
    void Write(const TSecretId& id, const QString& secret) override { items.insert(id.Key(), secret); }
    void Remove(const TSecretId& id) override { items.remove(id.Key()); }
};

// An account whose check ends at once: nothing listens on port 1.
TMailAccount unreachable(const QString& user) {
    TMailAccount a = makeAccount("127.0.0.1", user);
    a.Port = 1;
    a.SSL_Required = false;
    return a;
}

} // namespace

class TestFullDisk : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;
    std::unique_ptr<SmallDisk> disk;

    QString dataFile(const QString& name) const { return home.dataFolder() + '/' + name; }

    // The data folder on a fresh small file system; the log, with linkTheLog, in a file outside it.
    bool mountDataFolder(bool linkTheLog) {
        disk.reset();
        disk = std::make_unique<SmallDisk>(home.dataFolder(), 1024);
        if (!disk->error().isEmpty())
            return false;
        // The history is kept out of the way (a folder in its place cannot be opened): SQLite taking or
        // freeing blocks meanwhile would make the disk less than full.
        QDir().mkdir(dataFile("history.sqlite"));
        const QString log = home.home() + "/qiv2.log";
        if (linkTheLog) {
            if (!QFile::exists(log))
                writeBytes(log, QByteArray());
            QFile::link(log, GetLogFilePath());
        }
        return true;
    }

    void waitForTheRefresh() {
        QVERIFY(QTest::qWaitFor([&] { return w.probe().updating(); }, 20000));
        QVERIFY(QTest::qWaitFor([&] { return !w.probe().updating(); }, 20000));
    }

private slots:
    void init() {
        if (!kNoMounts.isEmpty())
            QSKIP(qPrintable("no full disk to test on: " + kNoMounts));
    }
    void cleanup() {
        w.close();
        disk.reset();
        SetKeyringStore(nullptr);
    }

    // Each way a whole file is written, on a full disk. told: the end of what the user is told (stderr, a
    // box, the error thrown to the caller that shows it); logged: "LEVEL start of the line". %1: the file.
    void wholeFileWrites_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("told");
        QTest::addColumn<QString>("logged");
        const QString cannot = "Cannot write file \"%1\": " + kNoSpace;
        QTest::newRow("qiv2-cli import: its backup and the accounts file")
            << "mailboxes.qiv"
            << "qiv2-cli: Import failed: " + cannot + "\n"
            << "ERROR Import failed: " + cannot;
        QTest::newRow("qiv2-cli export: its backup and the export")
            << "export.qiv"
            << "qiv2-cli: Export failed: " + cannot + "\n"
            << "ERROR Export failed: " + cannot;
        QTest::newRow("qiv2-cli check --output") << "report.prom"
                                                 << "qiv2-cli check: " + cannot + "\n"
                                                 << QString();
        QTest::newRow("desktop import")
            << "mailboxes.qiv"
            << "box: Import failed: " + cannot << "ERROR Import failed: " + cannot;
        QTest::newRow("desktop help document")
            << "qiv.pdf"
            << "box: Unable to open the help PDF:\r\n" + cannot << "ERROR Help PDF error: " + cannot;
        const QString move = "Could not move the passwords into the desktop keyring: " + cannot;
        QTest::newRow("qiv2.conf, moving the secrets into the keyring")
            << "qiv2.conf" << move << "ERROR " + move;
        QTest::newRow("copy of an unreadable accounts file at start")
            << "mailboxes.qiv" << QString()
            << "ERROR LoadAccountsFromFile: Could not keep a copy of the unreadable file: Cannot write file "
               "\"%1.unreadable.";
        QTest::newRow("autostart entry") << "autostart/qiv2.desktop"
                                         << "Cannot write %1: " + kNoSpace << QString();
    }
    void wholeFileWrites() {
        QFETCH(QString, file);
        QFETCH(QString, told);
        QFETCH(QString, logged);
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        QVERIFY2(mountDataFolder(true), qPrintable(disk->error()));
        const QString path = dataFile(file);
        const QString source = home.home() + "/import.qiv";
        writeAccountsFile({makeAccount("b.example", "bob")});
        QFile::remove(source);
        QVERIFY(QFile::copy(GetAccountsFilePath(), source));
        writeAccountsFile({unreachable("ann")});
        writeBytes(dataFile("export.qiv"), "the export before");
        writeBytes(dataFile("report.prom"), "the report before");
        writeBytes(dataFile("qiv.pdf"), "the help before");
        home.writeConfig("; mine\n");
        TXdgAutostart autostart(dataFile("autostart"));
        autostart.Sync("qiv2", "/usr/bin/qiv2-before", true);
        if (row.startsWith("copy of an unreadable"))
            writeBytes(path, "{oops");
        if (row.startsWith("desktop"))
            QVERIFY(w.open());
        const QMap<QString, QByteArray> before = filesUnder(home.dataFolder());
        QVERIFY(disk->fill());

        const LogTail log;
        QString seen;
        int exitCode = 0;
        auto cli = [&](const QStringList& args) {
            const CliRun r = runCli(args);
            exitCode = r.exitCode;
            seen = r.err;
        };
        auto click = [&](const char* button, QList<std::optional<QString>> answers) {
            ModalAnswerer answerer(std::move(answers));
            w.find<QPushButton>(button)->click();
            seen = answerer.seen.value(answerer.seen.size() - 1);
        };
        auto thrown = [&](const std::function<void()>& write) {
            try {
                write();
            } catch (const std::exception& e) {
                seen = ExceptionMessage(e);
            }
        };
        if (row.startsWith("qiv2-cli import")) {
            cli({"import", source, "--yes"});
            QVERIFY2(seen.startsWith("qiv2-cli: Warning: Could not create backup - Cannot write file \"" +
                                     path + ".backup."),
                     qPrintable(seen));
        } else if (row.startsWith("qiv2-cli export")) {
            cli({"export", path});
        } else if (row.startsWith("qiv2-cli check")) {
            cli({"check", "--no-history", "--format", "prometheus", "--output", path});
        } else if (row == "desktop import") {
            click("btnDrwImport", {source, "Yes"});
        } else if (row.startsWith("desktop help")) {
            click("btnHelp", {});
        } else if (row.startsWith("qiv2.conf")) {
            SetKeyringStore(std::make_shared<MemoryStore>());
            thrown([] { SwitchSecretsStore(true); });
            QVERIFY(!SecretsInKeyring());
        } else if (row.startsWith("copy of an unreadable")) {
            QCOMPARE(LoadAccountsAtStart(), TLoadResult::NotJson);
        } else {
            thrown([&] { autostart.Sync("qiv2", "/usr/bin/qiv2-after", true); });
        }

        QCOMPARE(filesUnder(home.dataFolder()), before);
        if (row.startsWith("qiv2-cli"))
            QCOMPARE(exitCode, row.startsWith("qiv2-cli check") ? 3 : 1);
        if (!told.isEmpty())
            QVERIFY2(seen.endsWith(QString(told).arg(path)), qPrintable(seen));
        if (!logged.isEmpty())
            QVERIFY2(::logged(log, QString(logged).arg(path)), qPrintable(log.text()));
    }

    // F5 saves at every refresh start. On a full disk the refresh runs on the accounts in memory, the file
    // keeps its last state, and the failure stays in sight: a box for the first of a run of failures, the
    // status bar beside "Ready" until a save succeeds.
    void refreshStartOnAFullDisk() {
        QVERIFY2(mountDataFolder(true), qPrintable(disk->error()));
        writeAccountsFile({unreachable("ann")});
        QVERIFY(w.open());
        const QMap<QString, QByteArray> before = filesUnder(home.dataFolder(), "mailboxes.qiv");
        QVERIFY(disk->fill());
        const QString told = "Could not save the accounts file: Cannot write file \"" +
                             GetAccountsFilePath() + "\": " + kNoSpace;

        for (int run = 0; run < 2; ++run) {
            const LogTail log;
            ModalAnswerer answerer;
            w.key(Qt::Key_F5);
            waitForTheRefresh();
            QCOMPARE(answerer.seen, run == 0 ? QStringList{"box: " + told} : QStringList());
            QCOMPARE(w.find<TStatusText>("lblStatus")->text(), QString("Ready"));
            QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), told);
            QVERIFY(logged(log, "ERROR Error saving accounts and settings: Cannot write file"));
            QCOMPARE(filesUnder(home.dataFolder(), "mailboxes.qiv"), before);
        }

        // Room again: the next refresh saves, and the status bar says nothing more.
        disk->free();
        const LogTail log;
        w.key(Qt::Key_F5);
        waitForTheRefresh();
        QVERIFY(logged(log, "INFO Accounts and settings saved successfully"));
        QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), QString());
        QCOMPARE(accountsInFile().size(), 1);
    }

    // A read-only data folder: the log cannot be written there either, so no message sends the user to it;
    // each says what went wrong.
    void readOnlyDataFolder() {
        QVERIFY2(mountDataFolder(false), qPrintable(disk->error()));
        writeAccountsFile({unreachable("ann")});
        const QString source = home.home() + "/import.qiv";
        QFile::remove(source);
        QVERIFY(QFile::copy(GetAccountsFilePath(), source));
        const QString broken = dataFile("broken.qiv");
        writeBytes(broken, "{oops");
        QVERIFY(disk->makeReadOnly());

        CliRun r = runCli({"import", source, "--yes"});
        QCOMPARE(r.exitCode, 1);
        const QString readOnly = QStringLiteral("Read-only file system");
        QVERIFY2(r.err.startsWith("qiv2-cli: Warning: Could not create backup - Cannot create file \"" +
                                  GetAccountsFilePath() + ".backup.") &&
                     r.err.contains(readOnly) && !r.err.contains("details in"),
                 qPrintable(r.err));
        r = runCli({"check", "--accounts", broken});
        QCOMPARE(r.exitCode, 3);
        QCOMPARE(r.err, "qiv2-cli: cannot read the accounts file " + broken + ": Failed to parse JSON\n");
    }
};

QTEST_MAIN(TestFullDisk)
#include "tst_full_disk.moc"
