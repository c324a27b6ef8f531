// Real qiv2 processes: the first runs offscreen; a second one, on an Xvfb display so its message box can be
// found and answered, must show the message and end without touching anything.
#include "LogTail.h"
#include "TestHome.h"
#include "TestXvfb.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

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
    // Finds the process's one window, a message box titled "Qiv2", and answers it with Return.
    bool answerMessageBox(QProcess& p) const {
        const QString pid = QString::number(p.processId());
        QByteArray window;
        const bool found = QTest::qWaitFor(
            [&] {
                window = xvfb.run("xdotool", {"search", "--onlyvisible", "--pid", pid});
                return !window.isEmpty();
            },
            30000);
        if (!found || window.contains('\n') || xvfb.run("xdotool", {"getwindowname", window}) != "Qiv2")
            return false;
        xvfb.run("xdotool", {"windowfocus", "--sync", window});
        xvfb.run("xdotool", {"key", "Return"});
        return true;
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
        // A user who has seen the tutorial: the program's only windows are the ones these tests look for.
        TheSettings.DontShowTutorial = true;
        SaveAccountsToFile(GetAccountsFilePath());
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
        QVERIFY(answerMessageBox(second));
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

    // SIGTERM (a logout) or SIGINT does what the exit command does: the window closes in order, the
    // accounts are saved, status 0; the desktop's D-Bus threads never take the signal themselves.
    void stopSignalExitsInOrder_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopSignalExitsInOrder() {
        QFETCH(int, signal);
        QProcess p;
        const Stopper stopper{p};
        QVERIFY(startFirst(p));
        const LogTail log;
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(log.has(QStringLiteral("WARN Stop signal %1 received: exiting").arg(signal)));
        QVERIFY(log.has("INFO Accounts and settings saved successfully"));
        QVERIFY(log.has("INFO Cleanup completed"));
    }

    // No data folder (here Documents is a file): one message box naming the folder, then the end, and
    // nothing written anywhere, in the root folder least of all.
    void noDataFolderShowsTheMessageAndEnds() {
        QTemporaryDir other;
        QFile documents(other.filePath("Documents"));
        QVERIFY(documents.open(QIODevice::WriteOnly));
        documents.close();
        const QStringList rootBefore = QDir("/").entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
        QProcessEnvironment env = environment(true);
        env.insert("HOME", other.path());
        QProcess p;
        const Stopper stopper{p};
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QIV2_EXE), {});
        QVERIFY(p.waitForStarted());
        QVERIFY(answerMessageBox(p));
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 1);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains("qiv2: Cannot create the data folder " + QFile::encodeName(other.path()) +
                              "/Documents/qiv2: "),
                 err.constData());
        QCOMPARE(QFileInfo(other.filePath("Documents")).size(), 0);
        QCOMPARE(QDir("/").entryList(QDir::AllEntries | QDir::Hidden | QDir::System), rootBefore);
    }

    // A [Scrambler] value that cannot be used: one message box and one ERROR line, then the program runs
    // on with the built-in values.
    void refusedConfigurationIsShownOnceThenTheProgramRuns() {
        QFile conf(home.dataFolder() + "/qiv2.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[Scrambler]\nMaskMultiplier=0\n");
        conf.close();
        const auto removeConf = qScopeGuard([&] { conf.remove(); });
        const LogTail log;
        QProcess p;
        const Stopper stopper{p};
        p.setProcessEnvironment(environment(true));
        p.start(QStringLiteral(QIV2_EXE), {});
        QVERIFY(p.waitForStarted());
        QVERIFY(answerMessageBox(p));
        QVERIFY(QTest::qWaitFor([&] { return log.has("INFO FormShow started"); }, 30000));
        const QString error = "Configuration error in " + home.dataFolder() +
                              "/qiv2.conf: [Scrambler] MaskMultiplier must be a whole number from 1 to 255; "
                              "the built-in scrambler values are used.";
        QVERIFY(log.has("ERROR " + error));
        QCOMPARE(log.text().count(error), 1);
        QCOMPARE(p.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
