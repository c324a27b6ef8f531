// The desktop opener through xdg-open: what its exit status means for the caller, and what OpenWithShell
// logs of a failure.
#include "FakeXdgOpen.h"
#include "LogTail.h"
#include "TestHome.h"
#include "platform/XdgShellOpener.h"

#include <QProcess>
#include <QtTest>
#include <optional>

namespace {

// Opens and waits until the verdict has come and xdg-open has ended: the verdict, or nullopt when none or
// more than one came.
std::optional<QString> openAndWait(IShellOpener& opener, const QString& pathOrAddress) {
    auto verdicts = std::make_shared<QStringList>();
    opener.Open(pathOrAddress, [verdicts](const QString& failure) { *verdicts << failure; });
    const bool ended = QTest::qWaitFor(
        [&] { return !verdicts->isEmpty() && qApp->findChildren<QProcess*>().isEmpty(); }, 20000);
    if (!ended || verdicts->size() != 1)
        return std::nullopt;
    return verdicts->first();
}

} // namespace

class TestShellOpener : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    // xdg-open answers with its exit status once it has handed over; one still running after the hand-over
    // time runs the application itself, which means it found one.
    void verdicts_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("failure");
        QTest::newRow("opened") << QByteArray("exit 0") << "";
        QTest::newRow("no application for the type")
            << QByteArray("exit 3") << "no application opens it (exit status 3)";
        QTest::newRow("the application failed")
            << QByteArray("exit 4") << "the application failed to open it (exit status 4)";
        QTest::newRow("file missing") << QByteArray("exit 2") << "the file does not exist (exit status 2)";
        QTest::newRow("another status") << QByteArray("exit 9") << "xdg-open failed (exit status 9)";
        QTest::newRow("killed") << QByteArray("kill -9 $$") << "xdg-open crashed";
        QTest::newRow("runs the application itself, which fails later")
            << QByteArray("sleep 2; exit 4") << "";
    }
    void verdicts() {
        QFETCH(QByteArray, script);
        QFETCH(QString, failure);
        const FakeXdgOpen xdgOpen(script);
        TXdgShellOpener opener(500);
        QCOMPARE(openAndWait(opener, "https://example.org/page?q=1"), std::optional<QString>(failure));
        QCOMPARE(xdgOpen.calls(), QStringList{"https://example.org/page?q=1"});
    }

    void notInstalled() {
        const QTemporaryDir empty;
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(empty.path()));
        TXdgShellOpener opener;
        const std::optional<QString> verdict = openAndWait(opener, "/tmp/help.pdf");
        qputenv("PATH", path);
        QVERIFY(verdict.has_value());
        QVERIFY2(verdict->startsWith("xdg-open could not be started: "), qPrintable(*verdict));
    }

    // Schemes other than http(s) could start any handler the desktop has registered: not even asked.
    void otherSchemesAreNotHandedOn() {
        const FakeXdgOpen xdgOpen("exit 0");
        TXdgShellOpener opener;
        for (const char* address :
             {"javascript:alert(1)", "file:///etc/passwd", "smb://host/share", "help.pdf"})
            QCOMPARE(openAndWait(opener, address),
                     std::optional<QString>("only local files and http(s) addresses are opened"));
        QCOMPARE(xdgOpen.calls(), QStringList());
    }

    // The failure is logged without the address's query, which may carry sign-in values; the answer goes
    // only to a caller that is still there.
    void openWithShellLogsAndAnswers() {
        const FakeXdgOpen xdgOpen("exit 3");
        TXdgShellOpener opener;
        const LogTail log;
        QStringList answers;
        OpenWithShell(&opener, "https://user:pw@example.org/auth?state=S3cret#f", nullptr,
                      [&](const QString& failure) { answers << failure; });
        QVERIFY(QTest::qWaitFor([&] { return !answers.isEmpty(); }, 20000));
        QCOMPARE(answers, QStringList{"no application opens it (exit status 3)"});
        QVERIFY2(log.has("WARN OpenWithShell: the desktop could not open https://example.org/auth: no "
                         "application opens it (exit status 3)"),
                 qPrintable(log.text()));
        QVERIFY(!log.text().contains("S3cret") && !log.text().contains("pw@"));

        auto context = std::make_unique<QObject>();
        bool answered = false;
        OpenWithShell(&opener, "/tmp/help.pdf", context.get(), [&](const QString&) { answered = true; });
        context.reset();
        QVERIFY(
            QTest::qWaitFor([&] { return log.text().contains("could not open /tmp/help.pdf: "); }, 20000));
        QVERIFY(!answered);
    }
};

QTEST_GUILESS_MAIN(TestShellOpener)
#include "tst_shell_opener.moc"
