#include "LogTail.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <unistd.h>

namespace {

QByteArray lastLine(const QByteArray& file) {
    const QList<QByteArray> lines = file.split('\n');
    return lines.size() >= 2 ? lines.at(lines.size() - 2) + "\n" : QByteArray();
}

class RecordingSink : public ILogMemoSink {
public:
    bool ticked = true;
    QStringList lines;
    bool MemoAvailable() const override { return true; }
    bool ShowLogTicked() const override { return ticked; }
    void AppendMemoLine(const QString& line) override { lines << line; }
};

} // namespace

class TestLog : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void fileLineFormatAndFirstLine() {
        LogMessage(QStringLiteral("hello"), TLogLevel::Warn);
        const QString path = GetLogFilePath();
        QCOMPARE(path, home.dataFolder() + "/qiv2.log");
        const QByteArray file = readAll(path);
        QVERIFY(!file.startsWith("\xEF\xBB\xBF"));
        QVERIFY2(QRegularExpression(
                     "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[INFO\\] \\[TID:\\d+\\] "
                     "Start logging\\.\\.\\.\\r\\n")
                     .match(QString::fromUtf8(file))
                     .hasMatch(),
                 file.constData());
        const QString expectedTail = QString(" [WARN] [TID:%1] hello\r\n").arg(::gettid());
        QVERIFY2(lastLine(file).endsWith(expectedTail.toUtf8()), lastLine(file).constData());
        // Private data: owner-only folder and log.
        QCOMPARE(posixMode(home.dataFolder()), 0700);
        QCOMPARE(posixMode(path), 0600);
    }

    void levelNames_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "DEBUG";
        QTest::newRow("1") << 1 << "INFO";
        QTest::newRow("2") << 2 << "WARN";
        QTest::newRow("3") << 3 << "ERROR";
        QTest::newRow("4") << 4 << "CRITICAL";
        QTest::newRow("5") << 5 << "SUCCESS";
        QTest::newRow("7 prints as INFO") << 7 << "INFO";
        QTest::newRow("-1 prints as INFO") << -1 << "INFO";
    }
    void levelNames() {
        QFETCH(int, level);
        QFETCH(QString, name);
        QCOMPARE(LogLevelName(static_cast<TLogLevel>(level)), name);
        QVERIFY(FormatLogLine("x", static_cast<TLogLevel>(level)).contains(" [" + name + "] [TID:"));
    }

    void emptyMessageAndMultiLineAndUtf8() {
        LogMessage(QString(), TLogLevel::Debug);
        QVERIFY(lastLine(readAll(GetLogFilePath())).endsWith("] ERROR: no message to log\r\n"));
        QVERIFY(lastLine(readAll(GetLogFilePath())).contains(" [ERROR] [TID:"));

        LogMessage(QStringLiteral("città\r\nsecond"));
        QVERIFY(readAll(GetLogFilePath()).endsWith("città\r\nsecond\r\n"));
        QVERIFY(GetLogText().endsWith("# - città\r\nsecond\r\n"));
    }

    void memoLineAndLogText() {
        LogMessage(QStringLiteral("memo check"));
        const QString text = GetLogText();
        QVERIFY(text.startsWith("#"));
        const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
        QVERIFY(QRegularExpression("^#[^#]+# - memo check$").match(lines.last()).hasMatch());
        QVERIFY(!lines.last().contains("INFO"));
    }

    // Limit 65536 bytes: a line that brings the file to exactly the limit is appended; one more byte rotates
    // first.
    void rotation_data() {
        QTest::addColumn<QStringList>("existing"); // generations present before: "", ".1", ".2", ".3"
        QTest::addColumn<int>("currentSize");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("rotates");
        QTest::addColumn<QStringList>("expectedAfter");

        const QString tenBytes = QStringLiteral("12345678"); // + CR LF = 10 bytes
        QTest::newRow("exactly 65536 stays")
            << QStringList{""} << 65526 << tenBytes << false << QStringList{""};
        QTest::newRow("one byte more rotates")
            << QStringList{""} << 65527 << tenBytes << true << QStringList{"", ".1"};
        // 6 characters but 8 UTF-8 bytes: counted in characters it would still fit.
        QTest::newRow("non-ASCII counted in bytes")
            << QStringList{""} << 65527 << QStringLiteral("citt\u00e0\u00e0") << true
            << QStringList{"", ".1"};
        QTest::newRow("all generations shift, oldest dropped")
            << QStringList{"", ".1", ".2", ".3"} << 65536 << tenBytes << true
            << QStringList{"", ".1", ".2", ".3"};
        // Only a file that existed is rotated: no empty generation pushes the oldest out.
        QTest::newRow("no current file: a long first line starts one")
            << QStringList{".1", ".2", ".3"} << 0 << QString(70000, 'y') << false
            << QStringList{"", ".1", ".2", ".3"};
    }
    void rotation() {
        QFETCH(QStringList, existing);
        QFETCH(int, currentSize);
        QFETCH(QString, line);
        QFETCH(bool, rotates);
        QFETCH(QStringList, expectedAfter);

        QTemporaryDir dir;
        const QString path = dir.path() + "/qiv2.log";
        for (const QString& gen : existing)
            writeBytes(path + gen, gen.isEmpty() ? QByteArray(currentSize, 'x') : ("gen" + gen).toUtf8());
        const auto generation = [&](const char* gen) { return readAll(path + gen); };

        AppendLogLine(path, line);

        const QByteArray lineBytes = (line + "\r\n").toUtf8();
        QCOMPARE(readAll(path), rotates ? lineBytes : QByteArray(currentSize, 'x') + lineBytes);
        QStringList after;
        for (const QString& gen : {QString(), QStringLiteral(".1"), QStringLiteral(".2"),
                                   QStringLiteral(".3"), QStringLiteral(".4")})
            if (QFile::exists(path + gen))
                after << gen;
        QCOMPARE(after, expectedAfter);
        if (rotates) {
            QCOMPARE(generation(".1"), QByteArray(currentSize, 'x'));
            if (existing.contains(".3")) {
                QCOMPARE(generation(".2"), QByteArray("gen.1"));
                QCOMPARE(generation(".3"), QByteArray("gen.2"));
            }
        } else {
            for (const char* gen : {".1", ".2", ".3"})
                if (existing.contains(gen))
                    QCOMPARE(generation(gen), QByteArray("gen") + gen);
        }
    }

    void longLineWrittenWhole() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/qiv2.log";
        const QString big(70000, 'y');
        AppendLogLine(path, big);
        AppendLogLine(path, big); // rotates first, still whole
        QCOMPARE(readAll(path).size(), 70002);
        QCOMPARE(readAll(path + ".1").size(), 70002);
    }

    // A batch reaches the file when it ends, in as few appends as the limit allows: rotations fall between
    // two of its lines, every generation stays within the limit with whole lines, and the lines keep their
    // order; the memo gets each of them.
    void batchRotatesBetweenItsLines() {
        const QString path = GetLogFilePath();
        for (const char* gen : {".1", ".2", ".3"})
            QFile::remove(path + gen);
        const QByteArray before = QByteArray(65500, 'x') + "\r\n";
        writeBytes(path, before);
        RecordingSink sink;
        SetLogMemoSink(&sink);
        const int count = 2000; // some 160 KB: the old file and two full generations before the current one
        {
            TLogBatch batch;
            for (int i = 0; i < count; ++i)
                batch.Add(QStringLiteral("  Loaded account: host%1 (user)").arg(i));
            QCOMPARE(readAll(path), before);
        }
        SetLogMemoSink(nullptr);

        QCOMPARE(readAll(path + ".3"), before);
        QList<int> numbers;
        const QRegularExpression line(
            "^\\d{4}-\\d\\d-\\d\\d [0-9:.]+ \\[INFO\\] \\[TID:\\d+\\]   Loaded account: "
            "host(\\d+) \\(user\\)$");
        for (const char* gen : {".2", ".1", ""}) {
            const QByteArray file = readAll(path + gen);
            QVERIFY2(file.size() <= kMaxLogFileSize && file.endsWith("\r\n"), gen);
            for (const QString& text : QString::fromUtf8(file).split("\r\n", Qt::SkipEmptyParts)) {
                const QRegularExpressionMatch match = line.match(text);
                QVERIFY2(match.hasMatch(), qPrintable(text));
                numbers << match.captured(1).toInt();
            }
        }
        QCOMPARE(numbers.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(numbers.at(i), i);
        QCOMPARE(sink.lines.size(), count);
        QVERIFY(sink.lines.last().endsWith(" - " +
                                           QStringLiteral("  Loaded account: host%1 (user)").arg(count - 1)));
    }

    // The file stays open from line to line: when another process rotates it (it makes the outgoing file
    // read-only first, as AppendLogLine does) or removes it, the next line goes to the file now at the path.
    void nextLineFollowsTheCurrentFile_data() {
        QTest::addColumn<bool>("rotated");
        QTest::newRow("rotated by another process") << true;
        QTest::newRow("removed") << false;
    }
    void nextLineFollowsTheCurrentFile() {
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        const QString path = dir.path() + "/qiv2.log";
        AppendLogLine(path, "first");
        if (rotated) {
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
            RotateLogFiles(path);
        } else {
            QVERIFY(QFile::remove(path));
        }
        AppendLogLine(path, "second");
        QCOMPARE(readAll(path), QByteArray("second\r\n"));
        if (rotated)
            QCOMPARE(readAll(path + ".1"), QByteArray("first\r\n"));
        QCOMPARE(posixMode(path), 0600);
    }

    void unwritableFileDropsLineButKeepsMemo() {
        const QString path = GetLogFilePath();
        QVERIFY(QFile::rename(path, path + ".keep"));
        QVERIFY(QDir().mkdir(path)); // a folder where the file should be: open fails
        LogMessage(QStringLiteral("dropped line"));
        QVERIFY(GetLogText().contains("# - dropped line\r\n"));
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(QFile::rename(path + ".keep", path));
        QVERIFY_THROWS_EXCEPTION(TQiv2Error, AppendLogLine(home.home(), "x"));
    }

    // A worker's line reaches the file at once and the memo only when the GUI thread runs its queue.
    void workerLineGoesToMemoThroughTheQueue() {
        RecordingSink sink;
        SetLogMemoSink(&sink);
        QThread* worker = QThread::create([] { LogMessage(QStringLiteral("from worker")); });
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;
        QVERIFY(readAll(GetLogFilePath()).contains("] from worker\r\n"));
        QVERIFY(sink.lines.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(sink.lines.size(), 1);
        QVERIFY(sink.lines.first().endsWith("# - from worker"));

        // Not ticked when the queued task runs: nothing on screen, but kept for GetLogText.
        worker = QThread::create([] { LogMessage(QStringLiteral("unticked")); });
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;
        sink.ticked = false;
        QCoreApplication::processEvents();
        QCOMPARE(sink.lines.size(), 1);

        // The GUI thread's own line goes straight to the memo.
        sink.ticked = true;
        LogMessage(QStringLiteral("gui line"));
        QCOMPARE(sink.lines.size(), 2);
        SetLogMemoSink(nullptr);
        QVERIFY(GetLogText().contains("# - unticked\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
