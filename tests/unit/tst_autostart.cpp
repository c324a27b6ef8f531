// The XDG autostart entry: its name, its content with the program's path quoted, and how it follows the
// setting on disk.
#include "LogTail.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "log/Qiv2Error.h"
#include "platform/Autostart.h"
#include "platform/XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <sys/stat.h>

namespace {

ino_t inode(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QByteArray entryFor(const QByteArray& exec) {
    return "[Desktop Entry]\nType=Application\nName=Qiv2\nExec=" + exec +
           "\nIcon=qiv2\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

} // namespace

class TestAutostart : public QObject {
    Q_OBJECT
    TestHome home;

    QString folder() const { return home.home() + "/.config/autostart"; }
    QString entry(const QString& name = "qiv2") const { return folder() + "/" + name + ".desktop"; }

private slots:
    void cleanup() {
        QDir(home.home() + "/.config").removeRecursively();
        qunsetenv("XDG_CONFIG_HOME");
    }

    void valueName_data() {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "qiv2"
                               << "qiv2";
        QTest::newRow("renamed") << "quota-watch"
                                 << "quota-watch";
        QTest::newRow("extension") << "qiv2.exe"
                                   << "qiv2";
        QTest::newRow("two dots") << "qiv2.old.bin"
                                  << "qiv2.old";
        QTest::newRow("empty") << ""
                               << "qiv2";
        QTest::newRow("only an extension") << ".bin"
                                           << "qiv2";
    }
    void valueName() {
        QFETCH(QString, exe);
        QFETCH(QString, name);
        QCOMPARE(AutostartValueNameFor(exe), name);
    }

    // The path is one quoted argument whatever it holds: no extra arguments, field codes or shell syntax.
    void execValue_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/qiv2"
                               << "\"/usr/bin/qiv2\"";
        QTest::newRow("spaces") << "/home/ann/My Programs/qiv2"
                                << "\"/home/ann/My Programs/qiv2\"";
        QTest::newRow("quote, backtick, dollar") << "/opt/a\"b`c$HOME/qiv2"
                                                 << "\"/opt/a\\\\\"b\\\\`c\\\\$HOME/qiv2\"";
        QTest::newRow("backslash") << "/opt/a\\b/qiv2"
                                   << "\"/opt/a\\\\\\\\b/qiv2\"";
        QTest::newRow("field code") << "/opt/100%u/qiv2"
                                    << "\"/opt/100%%u/qiv2\"";
        QTest::newRow("new line") << "/opt/a\nb/qiv2"
                                  << "\"/opt/a\\nb/qiv2\"";
        QTest::newRow("semicolon and hash") << "/opt/a;b#c/qiv2"
                                            << "\"/opt/a;b#c/qiv2\"";
    }
    void execValue() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(TXdgAutostart::ExecValue(path), exec);
    }

    void folderFollowsXdgConfigHome() {
        QCOMPARE(TXdgAutostart().Folder(), folder());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.home() + "/xdg"));
        QCOMPARE(TXdgAutostart().Folder(), home.home() + "/xdg/autostart");
        QCOMPARE(TXdgAutostart("/elsewhere").Folder(), QString("/elsewhere"));
    }

    // Written when on (0644 whatever the umask), rewritten when the program moved or the entry was changed
    // behind our back, left alone when it already agrees, deleted when off; off with no entry touches
    // nothing, and an entry under another name is not ours to remove.
    void followsTheSetting() {
        TXdgAutostart autostart;
        autostart.Sync("qiv2", "/opt/qiv2", false);
        QVERIFY(!QFileInfo::exists(home.home() + "/.config"));

        const mode_t oldMask = ::umask(077);
        autostart.Sync("qiv2", "/home/ann/My Apps/qiv2", true);
        ::umask(oldMask);
        QCOMPARE(readAll(entry()), entryFor("\"/home/ann/My Apps/qiv2\""));
        QCOMPARE(posixMode(entry()), 0644);

        const ino_t written = inode(entry());
        autostart.Sync("qiv2", "/home/ann/My Apps/qiv2", true);
        QCOMPARE(inode(entry()), written);

        autostart.Sync("qiv2", "/usr/local/bin/qiv2", true);
        QCOMPARE(readAll(entry()), entryFor("\"/usr/local/bin/qiv2\""));

        writeBytes(entry(), entryFor("\"/usr/local/bin/qiv2\"").replace("enabled=true", "enabled=false"));
        QFile::setPermissions(entry(), QFile::ReadOwner | QFile::WriteOwner);
        autostart.Sync("qiv2", "/usr/local/bin/qiv2", true);
        QCOMPARE(readAll(entry()), entryFor("\"/usr/local/bin/qiv2\""));
        QCOMPARE(posixMode(entry()), 0644);

        // A link to the installed launcher in its place: the link goes, the launcher stays as it was.
        const QString launcher = home.home() + "/qiv2-launcher.desktop";
        writeBytes(launcher, "[Desktop Entry]\nType=Application\nName=Qiv2\nExec=qiv2\n");
        QVERIFY(QFile::remove(entry()));
        QVERIFY(QFile::link(launcher, entry()));
        autostart.Sync("qiv2", "/usr/local/bin/qiv2", true);
        QVERIFY(!QFileInfo(entry()).isSymLink());
        QCOMPARE(readAll(entry()), entryFor("\"/usr/local/bin/qiv2\""));
        QCOMPARE(readAll(launcher), QByteArray("[Desktop Entry]\nType=Application\nName=Qiv2\nExec=qiv2\n"));

        autostart.Sync("quota-watch", "/usr/local/bin/quota-watch", false);
        QVERIFY(QFileInfo::exists(entry()));
        autostart.Sync("qiv2", "/usr/local/bin/qiv2", false);
        QVERIFY(!QFileInfo::exists(entry()));
        QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void failures_data() {
        QTest::addColumn<QString>("blocker"); // what stands where the entry or its folder should be
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("executable");
        QTest::newRow("folder is a file") << "folder file" << true << "/opt/qiv2";
        QTest::newRow("entry is a folder, on") << "entry folder" << true << "/opt/qiv2";
        QTest::newRow("entry is a folder, off") << "entry folder" << false << "/opt/qiv2";
        QTest::newRow("no program path") << "" << true << "";
    }
    void failures() {
        QFETCH(QString, blocker);
        QFETCH(bool, enabled);
        QFETCH(QString, executable);
        QVERIFY(QDir().mkpath(home.home() + "/.config"));
        if (blocker == "folder file") {
            writeBytes(folder(), "not a folder");
        } else if (blocker == "entry folder") {
            QVERIFY(QDir().mkpath(entry()));
            writeBytes(entry() + "/keep", "x");
        }
        TXdgAutostart autostart;
        QVERIFY_THROWS_EXCEPTION(TQiv2Error, autostart.Sync("qiv2", executable, enabled));
        if (blocker == "entry folder")
            QVERIFY(QFileInfo(entry()).isDir());
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
