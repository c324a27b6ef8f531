// The data folder on a small tmpfs of the test's own (tests/support/SmallDisk.h): read-only, where the log
// cannot be written at all.
#include "CliRun.h"
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "SmallDisk.h"
#include "TestHome.h"

#include <QtTest>

namespace {

// Taken before main, while the process has one thread: every mount below is this test's alone.
const QString kNoMounts = PrivateMounts();

} // namespace

class TestFullDisk : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;
    std::unique_ptr<SmallDisk> disk;

    QString dataFile(const QString& name) const { return home.dataFolder() + '/' + name; }

    // The data folder on a fresh small file system, with the accounts file (one account that a check finds
    // unreachable at once) and the log linked to a file outside it.
    bool mountDataFolder(bool linkTheLog) {
        disk.reset();
        disk = std::make_unique<SmallDisk>(home.dataFolder(), 1024);
        if (!disk->error().isEmpty())
            return false;
        const QString log = home.home() + "/qiv2.log";
        if (linkTheLog) {
            if (!QFile::exists(log))
                writeBytes(log, QByteArray());
            QFile::link(log, GetLogFilePath());
        }
        TMailAccount a = makeAccount("127.0.0.1", "ann");
        a.Port = 1;
        a.SSL_Required = false;
        writeAccountsFile({a});
        return true;
    }

private slots:
    void init() {
        if (!kNoMounts.isEmpty())
            QSKIP(qPrintable("no full disk to test on: " + kNoMounts));
    }
    void cleanup() {
        w.close();
        disk.reset();
    }

    // A read-only data folder: the log cannot be written there either, so no message sends the user to it;
    // each says what went wrong.
    void readOnlyDataFolder() {
        QVERIFY2(mountDataFolder(false), qPrintable(disk->error()));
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
