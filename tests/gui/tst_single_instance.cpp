// Real qiv2 processes: the first runs offscreen; a second one, on an Xvfb display so its message box can be
// found and answered, must show the message and end without touching anything.
#include "LogTail.h"
#include "TestHome.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Name, size and modification time of every file in a folder.
QStringList folderState(const QString& folder) {
    QStringList state;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        state << f.fileName() + " " + QString::number(f.size()) + " " +
                     QString::number(f.lastModified().toMSecsSinceEpoch());
    return state;
}

QByteArray run(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(10000);
    return p.readAllStandardOutput().trimmed();
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
    TestHome home;
    QProcess xvfb;
    QString display;

    QProcessEnvironment environment(bool onXvfb) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (onXvfb) {
            env.insert("DISPLAY", display);
            env.insert("QT_QPA_PLATFORM", "xcb");
            // In the sanitizer build: libxkbcommon-x11 passes strndup() buffers without a terminating NUL,
            // which the sanitizer's strndup wrapper reads past (a report about the library, not about us).
            if (env.contains("ASAN_OPTIONS"))
                env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":intercept_strndup=0");
        } else {
            env.remove("DISPLAY");
            env.insert("QT_QPA_PLATFORM", "offscreen");
        }
        return env;
    }
    // Started, shown, and done writing for now (its log stands still).
    bool startFirst(QProcess& p) {
        const LogTail log;
        p.setProcessEnvironment(environment(false));
        p.start(QStringLiteral(QIV2_EXE), {});
        if (!QTest::qWaitFor([&] { return log.has("INFO FormShow started"); }, 30000))
            return false;
        QStringList state;
        return QTest::qWaitFor(
            [&] {
                const QStringList now = folderState(home.dataFolder());
                const bool still = now == state;
                state = now;
                QTest::qWait(300);
                return still;
            },
            30000);
    }
    static void stop(QProcess& p) {
        p.kill();
        p.waitForFinished(10000);
    }
    // Ends a started process however the test ends.
    struct Stopper {
        QProcess& p;
        ~Stopper() {
            if (p.state() != QProcess::NotRunning)
                stop(p);
        }
    };

private slots:
    void initTestCase() {
        for (const char* tool : {"Xvfb", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
        // -noreset: by default the server resets when its last client leaves and refuses connections
        // meanwhile.
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
        QVERIFY(xvfb.waitForReadyRead(20000));
        display = ":" + QString::fromLatin1(xvfb.readLine().trimmed());
    }
    void cleanupTestCase() {
        xvfb.terminate();
        xvfb.waitForFinished(10000);
    }

    void secondStartShowsTheMessageAndEnds() {
        QProcess first;
        const Stopper stopFirst{first};
        QVERIFY(startFirst(first));
        const QString folder = home.dataFolder();
        const QStringList before = folderState(folder);

        QProcess second;
        const Stopper stopSecond{second};
        second.setProcessEnvironment(environment(true));
        second.start(QStringLiteral(QIV2_EXE), {});
        QVERIFY(second.waitForStarted());
        const QProcessEnvironment x = environment(true);
        const QString pid = QString::number(second.processId());
        QByteArray window;
        const bool found = QTest::qWaitFor(
            [&] {
                window = run("xdotool", {"search", "--onlyvisible", "--pid", pid}, x);
                return !window.isEmpty();
            },
            30000);
        if (!found) {
            stop(second);
            QFAIL(second.readAllStandardError().constData());
        }
        QCOMPARE(window.split('\n').size(), 1); // the message box and no other window
        QCOMPARE(run("xdotool", {"getwindowname", window}, x), QByteArray("Qiv2"));
        run("xdotool", {"windowfocus", "--sync", window}, x);
        run("xdotool", {"key", "Return"}, x);
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAllStandardError().contains("qiv2: App is yet running\n"));
        QCOMPARE(folderState(folder), before);
        QCOMPARE(first.state(), QProcess::Running);

        // A killed instance leaves no lock behind.
        stop(first);
        QProcess third;
        const Stopper stopThird{third};
        QVERIFY(startFirst(third));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
