// Real qiv2 processes: the first runs offscreen; a second one, on an Xvfb display so its message box can be
// found and answered, must show the message and end without touching anything.
#include "LogTail.h"
#include "TestHome.h"
#include "TestXvfb.h"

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

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
    TestHome home;
    TestXvfb xvfb;

    QProcessEnvironment environment(bool onXvfb) const {
        if (onXvfb)
            return xvfb.environment();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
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
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool");
        QVERIFY2(xvfb.start(), "Xvfb");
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
        const QString pid = QString::number(second.processId());
        QByteArray window;
        const bool found = QTest::qWaitFor(
            [&] {
                window = xvfb.run("xdotool", {"search", "--onlyvisible", "--pid", pid});
                return !window.isEmpty();
            },
            30000);
        if (!found) {
            stop(second);
            QFAIL(second.readAllStandardError().constData());
        }
        QCOMPARE(window.split('\n').size(), 1); // the message box and no other window
        QCOMPARE(xvfb.run("xdotool", {"getwindowname", window}), QByteArray("Qiv2"));
        xvfb.run("xdotool", {"windowfocus", "--sync", window});
        xvfb.run("xdotool", {"key", "Return"});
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
