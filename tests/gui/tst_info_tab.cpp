// The Info tab: version and about lines, the log memo and its help text.
#include "EditorTestSupport.h"
#include "FakeXdgOpen.h"
#include "LogTail.h"
#include "TestHome.h"
#include "Version.h"
#include "config/ProgramVersion.h"
#include "platform/XdgShellOpener.h"
#include "ui/main/InfoPage.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <optional>

namespace {

// The memo's lines, as a text with CR LF lines reads in it.
QString asMemo(const QString& crlfText) {
    return QString(crlfText).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

void logFromAnotherThread(const QString& message) {
    std::unique_ptr<QThread> worker(QThread::create([message] { LogMessage(message); }));
    worker->start();
    QVERIFY(worker->wait(5000));
}

// A command's standard output, or empty when it fails.
QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TestInfoTab : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;

    template <typename T> T* control(const char* name) const { return w.form->findChild<T*>(name); }

private slots:
    void cleanup() {
        w.close();
        home.writeConfig(QString());
    }

    void versionText_data() {
        QTest::addColumn<int>("build");
        QTest::addColumn<QString>("version");
        QTest::newRow("build 0 is left out") << 0 << "2.3.0";
        QTest::newRow("build shown") << 7 << "2.3.0.7";
        QTest::newRow("largest") << 65535 << "2.3.0.65535";
    }
    void versionText() {
        QFETCH(int, build);
        QFETCH(QString, version);
        QCOMPARE(FormatVersion(2, 3, 0, build), version);
        QCOMPARE(AboutText(FormatVersion(2, 3, 0, build)).split("\r\n"),
                 (QStringList{"Qiv2 v" + version, "Copyright (c) " QIV2_BUILD_YEAR " The Qiv2 developers",
                              "https://qiv2.example.org"}));
    }

    void versionFromTheBuild() {
        QCOMPARE(FormatVersion(0, 0, 0, 0), QString("0.0.0"));
        QCOMPARE(GetVersionString(), FormatVersion(QIV2_VERSION_MAJOR, QIV2_VERSION_MINOR, QIV2_VERSION_PATCH,
                                                   QIV2_VERSION_BUILD));
    }

    void aboutMemo() {
        // A comma the user did not quote stays in the text.
        home.writeConfig("[About]\nCopyright=(c) 2031, Example Org\nWebAddress=https://quota.example.net/\n");
        QVERIFY(w.open());
        auto* memo = control<QPlainTextEdit>("memoInfo");
        QVERIFY(memo && memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->toPlainText(),
                 "Qiv2 v" + GetVersionString() + "\n(c) 2031, Example Org\nhttps://quota.example.net/");
        for (const char* name : {"chkShowLog", "btnCheckUpdate", "btnTutorial", "btnHelp"})
            QVERIFY2(w.find("tabInfo")->findChild<QWidget*>(name), name);
        QCOMPARE(control<QCheckBox>("chkShowLog")->text(), QString("show log"));
        QCOMPARE(control<QPushButton>("btnCheckUpdate")->text(), QString("check update"));
        QCOMPARE(control<QPushButton>("btnTutorial")->text(), QString("start tutorial"));
        QCOMPARE(control<QPushButton>("btnHelp")->text(), QString("show help"));
    }

    void helpText() {
        const QStringList lines = GetHelpText().split("\r\n");
        QCOMPARE(lines.size(), 10);
        QCOMPARE(lines.first(), QString("Qiv2 monitora lo spazio utilizzato delle caselle mail e permette di "
                                        "controllare rapidamente le quote IMAP."));
        QCOMPARE(lines[1], QString());
        QCOMPARE(lines[7],
                 QString("- Ctrl + Shift + frecce destra/sinistra/su/giu : cambia tab ciclicamente"));
        QCOMPARE(lines.last(),
                 QString("Suggerimento: con doppio click su una mailbox avvii subito il refresh "
                         "della quota."));
    }

    void showLogFollowsTheBox() {
        LogMessage(QStringLiteral("before the window"));
        QVERIFY(w.open());
        auto* memo = control<QPlainTextEdit>("MemoLog");
        auto* box = control<QCheckBox>("chkShowLog");
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!box->isChecked());
        QCOMPARE(memo->toPlainText(), asMemo(GetHelpText()));

        // Clear: nothing new arrives, from this thread or another.
        LogMessage(QStringLiteral("while clear"));
        logFromAnotherThread(QStringLiteral("worker while clear"));
        QCoreApplication::processEvents();
        QCOMPARE(memo->toPlainText(), asMemo(GetHelpText()));

        // Ticked: every line of the run in the memo format, then the new ones as they come.
        box->setChecked(true);
        QString all = GetLogText();
        all.chop(2);
        QCOMPARE(memo->toPlainText(), asMemo(all));
        QVERIFY(memo->toPlainText().contains("# - before the window\n"));
        QVERIFY(memo->toPlainText().contains("# - worker while clear"));
        LogMessage(QStringLiteral("while ticked"));
        logFromAnotherThread(QStringLiteral("worker while ticked"));
        QTRY_VERIFY(memo->toPlainText().endsWith("# - worker while ticked"));
        const QStringList lines = memo->toPlainText().split('\n');
        QVERIFY(QRegularExpression("^#.+# - while ticked$").match(lines[lines.size() - 2]).hasMatch());

        box->setChecked(false);
        QCOMPARE(memo->toPlainText(), asMemo(GetHelpText()));
        // The window gone, lines still log without it.
        w.close();
        LogMessage(QStringLiteral("after the window"));
        QVERIFY(GetLogText().endsWith("# - after the window\r\n"));
    }

    // The real desktop opener, with an xdg-open on PATH that records what it was given.
    void helpWrittenAndOpenedEachTime() {
        const FakeXdgOpen xdgOpen("exit 0");
        TPlatformServices services = w.platform.services();
        services.Shell = std::make_unique<TXdgShellOpener>();
        QVERIFY(w.open(std::move(services)));
        const QString pdf = home.dataFolder() + "/qiv.pdf";
        writeBytes(pdf, "an older help");
        const LogTail log;
        const ModalAnswerer answerer; // a failure's message box must not hang the test

        control<QPushButton>("btnHelp")->click();
        QTRY_COMPARE(xdgOpen.calls().size(), 1);
        control<QPushButton>("btnHelp")->click();
        QTRY_COMPARE(xdgOpen.calls().size(), 2);
        QCOMPARE(xdgOpen.calls().first(), QUrl::fromLocalFile(pdf).toString());
        QCoreApplication::processEvents();
        QCOMPARE(answerer.seen, QStringList());
        QVERIFY(!log.text().contains("OpenWithShell"));

        QVERIFY(readAll(pdf).startsWith("%PDF-"));
        const QString info = run("pdfinfo", {pdf});
        const QRegularExpressionMatch pages = QRegularExpression("Pages:\\s+(\\d+)").match(info);
        QVERIFY2(pages.hasMatch() && pages.captured(1).toInt() > 1, qPrintable(info));
        QCOMPARE(run("pdftotext", {"-l", "1", pdf, "-"}).section('\n', 0, 0).trimmed(), QString("Qiv2 help"));
    }

    // Every failure reaches the user and the log, including those the desktop reports a moment later through
    // xdg-open's exit status (the window goes on meanwhile).
    void helpFailure_data() {
        QTest::addColumn<bool>("folderInTheWay");
        QTest::addColumn<QByteArray>("xdgOpen"); // empty: the fake opener, which refuses at once
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("why"); // in the WARN line, when the desktop was asked
        const QString noViewer =
            QStringLiteral("Unable to open the PDF with the default system application.");
        QTest::newRow("cannot be written") << true << QByteArray() << "Cannot create file"
                                           << "";
        QTest::newRow("the desktop refuses") << false << QByteArray() << noViewer << "the desktop refused";
        QTest::newRow("no application for PDF files")
            << false << QByteArray("exit 3") << noViewer << "no application opens it (exit status 3)";
        QTest::newRow("the viewer fails") << false << QByteArray("exit 4") << noViewer
                                          << "the application failed to open it (exit status 4)";
    }
    void helpFailure() {
        QFETCH(bool, folderInTheWay);
        QFETCH(QByteArray, xdgOpen);
        QFETCH(QString, message);
        QFETCH(QString, why);
        std::optional<FakeXdgOpen> desktop;
        if (xdgOpen.isEmpty()) {
            QVERIFY(w.open());
            w.platform.shell->result = false;
        } else {
            desktop.emplace(xdgOpen);
            TPlatformServices services = w.platform.services();
            services.Shell = std::make_unique<TXdgShellOpener>();
            QVERIFY(w.open(std::move(services)));
        }
        const QString pdf = home.dataFolder() + "/qiv.pdf";
        QFile::remove(pdf);
        if (folderInTheWay)
            QVERIFY(QDir().mkpath(pdf));
        const LogTail log;
        {
            ModalAnswerer answerer;
            control<QPushButton>("btnHelp")->click();
            QVERIFY(QTest::qWaitFor([&] { return !answerer.seen.isEmpty(); }, 20000));
            QCoreApplication::processEvents();
            QCOMPARE(answerer.seen.size(), 1);
            QVERIFY2(answerer.seen.first().startsWith("box: Unable to open the help PDF:\r\n" + message),
                     qPrintable(answerer.seen.first()));
        }
        QVERIFY(log.text().contains("[ERROR] [TID:"));
        QVERIFY(log.text().contains("Help PDF error: " + message));
        if (!why.isEmpty())
            QVERIFY2(log.has("WARN OpenWithShell: the desktop could not open " + pdf + ": " + why),
                     qPrintable(log.text()));
        if (desktop)
            QCOMPARE(desktop->calls(), QStringList{QUrl::fromLocalFile(pdf).toString()});
        else
            QCOMPARE(w.platform.shell->opened.size(), folderInTheWay ? 0 : 1);
        if (folderInTheWay)
            QDir(pdf).removeRecursively();
    }
};

QTEST_MAIN(TestInfoTab)
#include "tst_info_tab.moc"
