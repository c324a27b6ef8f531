// Hard stops and full disks, for real: a process killed (SIGKILL) while it saves, saves on a disk that fills
// up (RLIMIT_FSIZE, which binds root too), and two processes logging into one file across its rotation.
#include "CliRun.h"
#include "LogTail.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "storage/ImportExport.h"
#include "storage/SafeFileWrite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The file-size limit of this process, as a full disk sets one; lifted again at the end of the scope.
class DiskFull {
public:
    explicit DiskFull(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            qFatal("cannot set the file-size limit");
    }
    ~DiskFull() { setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};

QStringList filesIn(const QString& folder, const QString& pattern = QStringLiteral("*")) {
    return QDir(folder).entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
}

void setAccounts(int count) {
    MailAccounts.Clear();
    for (int i = 0; i < count; ++i) {
        TMailAccount a;
        a.Host = QString("host%1.example.org").arg(i);
        a.User = "user";
        a.Password = "secret";
        MailAccounts.Add(a);
    }
}

// The generation a save of the child wrote (RefreshMinutes, and every account's KBUsed), or -1 when the file
// is not a whole file of that child.
int savedGeneration(const QByteArray& file) {
    const QJsonDocument doc = QJsonDocument::fromJson(file);
    const int g = doc["Settings"]["RefreshMinutes"].toInt(-1);
    const QJsonArray accounts = doc["Accounts"].toArray();
    if (accounts.size() != 10000)
        return -1;
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (accounts[i]["KBUsed"].toInt(-2) != g ||
            accounts[i]["Host"].toString() != QString("host%1.example.org").arg(i))
            return -1;
    return g;
}

// What the save loop of the child printed: the first save it began and the last one it finished.
struct SaveProgress {
    int begun = 0; // a busy machine may hand over several lines at once
    int saved = 0;
    // Whole lines only: a busy machine hands a line over in pieces.
    void read(QProcess& child) {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line.startsWith("saving ") && begun == 0)
                begun = line.mid(7).toInt();
            else if (line.startsWith("saved "))
                saved = line.mid(6).toInt();
        }
    }
};

} // namespace

class TestHardStops : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void init() {
        TheSettings = TConfigData();
        MailAccounts.Clear();
        for (const QString& f : filesIn(home.dataFolder()))
            QVERIFY(QFile::remove(home.dataFolder() + '/' + f));
    }

    // A child saves 10 000 accounts again and again and is killed at a random moment of a save, 200 times.
    // After each kill the file holds the last save the child finished or the one it was in, whole, and
    // nothing else is left in the folder; a start afterwards reads it.
    void killDuringSave() {
        const QString path = GetAccountsFilePath();
        auto start = [&](QProcess& child, SaveProgress& progress, int first) {
            child.start(QStringLiteral(QIV2_HARDSTOP_CHILD), {"save-loop", path, QString::number(first)});
            while (progress.begun == 0 && child.waitForReadyRead(60000))
                progress.read(child);
            return progress.begun == first;
        };

        // How long one save takes, so that the kills fall anywhere within one.
        QProcess probe;
        SaveProgress probed;
        QVERIFY(start(probe, probed, 1));
        QElapsedTimer clock;
        clock.start();
        while (probed.saved < 3 && probe.waitForReadyRead(60000))
            probed.read(probe);
        const qint64 saveMs = std::max<qint64>(1, clock.elapsed() / 3);
        probe.kill();
        QVERIFY(probe.waitForFinished(10000));
        int onDisk = savedGeneration(readAll(path));
        QVERIFY(onDisk >= 3);

        QRandomGenerator random(20260116);
        int keptOld = 0;
        int tookNew = 0;
        int leftovers = 0;
        for (int kill = 0; kill < 200; ++kill) {
            QProcess child;
            SaveProgress progress;
            QVERIFY(start(child, progress, onDisk + 1));
            QThread::usleep(random.bounded(quint32(saveMs * 1200))); // anywhere in the save, or just after
            child.kill();
            QVERIFY(child.waitForFinished(10000));
            progress.read(child);
            const int saved = std::max(progress.saved, onDisk);
            const int found = savedGeneration(readAll(path));
            QVERIFY2(
                found == saved || found == saved + 1,
                qPrintable(
                    QString("kill %1: the file has %2, the child saved %3").arg(kill).arg(found).arg(saved)));
            (found == onDisk ? keptOld : tookNew)++;
            // A kill between naming the finished file and renaming it leaves that name; the next start
            // removes it.
            leftovers += RemoveStaleSaveFiles(home.dataFolder()).size();
            QCOMPARE(filesIn(home.dataFolder(), "mailboxes.qiv*"), QStringList{"mailboxes.qiv"});
            onDisk = found;
        }
        qInfo("200 kills during saves of 10 000 accounts (%lld ms a save): %d left the old file, %d the new "
              "one; none torn, %d temporary files removed by the next start",
              saveMs, keptOld, tookNew, leftovers);

        QCOMPARE(LoadAccountsAtStart(), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Count(), 10000);
        QCOMPARE(filesIn(home.dataFolder(), "mailboxes.qiv*"), QStringList{"mailboxes.qiv"});
    }

    // A start removes what interrupted saves left in the data folder, and only that; while a save is under
    // way in another process it leaves the folder alone.
    void leftoversOfSavesRemovedAtStart() {
        const QString folder = home.dataFolder();
        const QStringList leftovers{"mailboxes.qiv.AbCdEf", "qiv2.conf.Zx12Qw", "qiv.pdf.qwerty",
                                    "mailboxes.qiv.backup.20261217_060548.QwErTy"};
        const QStringList kept{"mailboxes.qiv",
                               "mailboxes.qiv.AbCdE",
                               "mailboxes.qiv.backup.20261217_060548",
                               "mailboxes.qiv.unreadable.20261217_060548",
                               "notes.AbCdEf",
                               "qiv2.log"};
        for (const QString& name : leftovers + kept)
            writeBytes(folder + '/' + name, "x");
        setAccounts(1);
        SaveAccountsToFile(GetAccountsFilePath());

        {
            // A save in progress elsewhere shares the folder's lock.
            const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::flock(fd, LOCK_SH), 0);
            QCOMPARE(runCli({"list"}).exitCode, 0);
            ::close(fd);
            QCOMPARE(filesIn(folder).size(), (leftovers + kept).size());
        }

        const LogTail log;
        QCOMPARE(runCli({"list"}).exitCode, 0);
        QStringList expected = kept;
        expected.sort();
        QCOMPARE(filesIn(folder), expected);
        for (const QString& name : leftovers)
            QVERIFY2(log.has("INFO Removed the leftover of an interrupted save: " + name), qPrintable(name));
    }

    // Export onto an existing file when the disk fills: the file keeps its content, its backup is whole,
    // the failure reaches the caller and the log.
    void diskFullDuringExport() {
        const QString target = home.dataFolder() + "/export.qiv";
        setAccounts(1);
        SaveAccountsToFile(target);
        const QByteArray before = readAll(target);
        setAccounts(2000);
        const LogTail log;
        {
            const DiskFull full(64 * 1024);
            QVERIFY_THROWS_EXCEPTION(TQiv2Error, ExportAccounts(target));
        }
        QCOMPARE(readAll(target), before);
        const QStringList backups = filesIn(home.dataFolder(), "export.qiv.backup.*");
        QCOMPARE(backups.size(), 1);
        QCOMPARE(readAll(home.dataFolder() + '/' + backups.first()), before);
        QCOMPARE(filesIn(home.dataFolder(), "export.qiv*").size(), 2);
        QVERIFY(log.text().contains("[ERROR] [TID:"));
        QVERIFY(log.text().contains("] Export failed: Cannot write file \"" + target + "\": "));
    }

    // The backup before an import, on a full disk: no backup (a warning, the import may go on), the accounts
    // file untouched, no part of a backup left.
    void diskFullDuringImportBackup() {
        setAccounts(1);
        SaveAccountsToFile(GetAccountsFilePath());
        const QByteArray before = readAll(GetAccountsFilePath());
        setAccounts(2000);
        const LogTail log;
        {
            const DiskFull full(64 * 1024);
            QCOMPARE(TAccountsImport(QString(), GetAccountsFilePath()).WriteBackup(), QString());
        }
        QCOMPARE(readAll(GetAccountsFilePath()), before);
        QCOMPARE(filesIn(home.dataFolder(), "mailboxes.qiv*"), QStringList{"mailboxes.qiv"});
        QVERIFY(log.text().contains("[WARN] [TID:"));
        QVERIFY(log.text().contains("] Warning: Could not create backup - Cannot write file \""));

        // With room again the backup holds the accounts as they were.
        const QString backup = TAccountsImport(QString(), GetAccountsFilePath()).WriteBackup();
        QVERIFY(log.has("INFO Created backup of current accounts: " + backup));
        QCOMPARE(LoadAccountsFromFile(backup), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Count(), 2000);
    }

    // A line that rotates the log and then does not fit on the disk: the rotated file is whole, the new one
    // holds no part of the line, the line is still on screen, and the next line that fits is written whole.
    void diskFullDuringLogRotation() {
        const QString path = GetLogFilePath();
        const QByteArray line = QByteArray(98, 'x') + "\r\n";
        writeBytes(path, line.repeated(650)); // 65 000 bytes
        writeBytes(path + ".1", "older\r\n");
        const QString big(2000, 'z');
        {
            const DiskFull full(1000);
            LogMessage(big);
        }
        QCOMPARE(readAll(path + ".1"), line.repeated(650));
        QCOMPARE(readAll(path + ".2"), QByteArray("older\r\n"));
        QCOMPARE(readAll(path), QByteArray());
        QVERIFY(GetLogText().contains("# - " + big + "\r\n"));
        LogMessage(QStringLiteral("after the disk emptied"));
        QVERIFY(readAll(path).endsWith("] after the disk emptied\r\n"));
        QCOMPARE(readAll(path).count("\r\n"), 1);
    }

    // Two processes log lines of about 100 bytes into one log as fast as they can for a second, so the file
    // is rotated many times while both write. Every line kept is whole and there once; each process's lines
    // run on without a gap from the oldest kept to its last one (after the end each writes one line at the
    // most, so both last lines are kept); and every rotated generation was full (a second rotation of the
    // same file would leave a near-empty generation, or a missing one).
    void twoProcessesLogAcrossTheRotation() {
        QProcess a;
        QProcess b;
        for (auto [p, tag] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
            p->start(QStringLiteral(QIV2_HARDSTOP_CHILD), {"log", tag});
            QVERIFY(p->waitForReadyRead(60000));
            p->readAllStandardOutput();
        }
        const QByteArray until = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 1000) + '\n';
        a.write(until);
        b.write(until);
        QVERIFY(a.waitForBytesWritten() && b.waitForBytesWritten());
        QVERIFY(a.waitForFinished(60000) && b.waitForFinished(60000));
        QCOMPARE(a.exitCode() + b.exitCode(), 0);
        const QMap<QString, int> written{{"A", a.readAllStandardOutput().trimmed().toInt()},
                                         {"B", b.readAllStandardOutput().trimmed().toInt()}};

        const QString path = GetLogFilePath();
        const QRegularExpression whole("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[INFO\\] "
                                       "\\[TID:\\d+\\] (?:([AB]) (\\d+) \\.+|Start logging\\.\\.\\.)$");
        QMap<QString, QList<int>> numbers; // by process, oldest generation first
        for (const char* gen : {".3", ".2", ".1", ""}) {
            const QByteArray file = readAll(path + gen);
            QVERIFY2(!file.isEmpty(), gen);
            if (*gen)
                QVERIFY2(file.size() > kMaxLogFileSize - 200, gen);
            QList<QByteArray> lines = file.split('\n');
            QVERIFY(lines.takeLast().isEmpty());
            for (const QByteArray& l : lines) {
                const QRegularExpressionMatch m = whole.match(QString::fromUtf8(l.chopped(1)));
                QVERIFY2(l.endsWith('\r') && m.hasMatch(), l.left(80).constData());
                if (m.hasCaptured(1))
                    numbers[m.captured(1)] << m.captured(2).toInt();
            }
        }
        QCOMPARE(numbers.keys(), written.keys());
        for (const QString& tag : written.keys()) {
            const QList<int>& n = numbers[tag];
            QCOMPARE(n.last(), written[tag] - 1);
            for (qsizetype i = 1; i < n.size(); ++i)
                QCOMPARE(n[i], n[i - 1] + 1);
        }
        qInfo("%d and %d lines logged, %lld kept", written["A"], written["B"],
              numbers["A"].size() + numbers["B"].size());
    }
};

QTEST_GUILESS_MAIN(TestHardStops)
#include "tst_hard_stops.moc"
