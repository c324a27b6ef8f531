// Refreshes from the main window against a real Dovecot, and a silent server for stops and shutdown.
#include "DovecotServer.h"
#include "FakeImapServer.h"
#include "GuiTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "model/FormatByteSize.h"
#include "ui/common/StatusWidgets.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QToolButton>

namespace {

const QStringList kPasswords{"alice-Secret1", "half-Secret2",    "full-Secret3",
                             "none-Secret4",  "counted-Secret5", "domain-Secret6"};

} // namespace

class TestRefresh : public QObject {
    Q_OBJECT
    TestHome home;
    std::unique_ptr<DovecotServer> dovecot;
    MainWindowFixture w;

    TMailAccount dove(const QString& user, const QString& password, qint32 kbUsed = 0,
                      qint32 kbMax = 0) const {
        TMailAccount a = makeAccount("127.0.0.1", user, kbUsed, kbMax);
        a.Password = password;
        a.Port = dovecot->startTlsPort();
        a.Timeout_Seconds = 5;
        return a;
    }
    static TMailAccount silent(const FakeImapServer& server, qint32 kbUsed, qint32 kbMax,
                               int timeoutSeconds = 2) {
        TMailAccount a = makeAccount("127.0.0.1", "silent", kbUsed, kbMax);
        a.Port = server.port();
        a.SSL_Required = false;
        a.Timeout_Seconds = timeoutSeconds;
        return a;
    }
    // A server that greets and then sends an untagged line every 200 ms, whatever it is asked: its check
    // ends only by the time-out (a minute with dripping accounts) or a stop.
    static std::unique_ptr<FakeImapServer> dripping() {
        FakeImapServer::Script script;
        script.greeting = FakeImapReply::stream("* OK ready\r\n", "* OK still here\r\n", 200);
        auto server = std::make_unique<FakeImapServer>(FakeImapServer::Mode::Plain, script);
        return server->listen() ? std::move(server) : nullptr;
    }
    bool waitForEnd(int ms = 30000) {
        return QTest::qWaitFor([this] { return !w.probe().updating(); }, ms);
    }

private slots:
    void initTestCase() {
        dovecot = std::make_unique<DovecotServer>(
            QList<DovecotUser>{{"alice", kPasswords[0], "*:storage=1G", 5 * 1024 * 1024},
                               {"half", kPasswords[1], "*:storage=10M", 7 * 1024 * 1024},
                               {"full", kPasswords[2], "*:storage=1M", 2 * 1024 * 1024},
                               {"none", kPasswords[3], "", 0},
                               // 9 messages of 10 allowed, next to a nearly empty 1 GB
                               {"counted", kPasswords[4], "*:storage=1G:messages=10", 10 * 1024, 9},
                               // a nearly empty 1 GB of its own behind a full domain root
                               {"domain", kPasswords[5], "*:storage=1G", 150 * 1024, 1, "*:storage=200K"}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        home.writeConfig("[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n");
    }
    void cleanup() { w.close(); }

    void refreshAllWritesTheRowsAndLaterTheFile() {
        TMailAccount noStartTls = dove("alice", kPasswords[0]);
        noStartTls.Port = dovecot->noTlsPort();
        QVERIFY(openWith(w, {dove("alice", kPasswords[0]), dove("half", kPasswords[1]),
                             dove("full", kPasswords[2]), dove("none", kPasswords[3]), noStartTls}));
        const LogTail log;
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(w.probe().updating());
        QVERIFY(!w.grid()->isEnabled());
        QVERIFY(!w.find<QToolButton>("btnRefresh")->isEnabled());
        QVERIFY(w.find<QPushButton>("btnStopUpdate")->isVisible());
        QVERIFY(!w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(waitForEnd());

        const auto cells = [this](int row) {
            return QStringList{w.grid()->Cells(colGlyph, row), w.grid()->Cells(colPercent, row),
                               w.grid()->Cells(colUsed, row), w.grid()->Cells(colMax, row)};
        };
        const auto usedText = [](int row) {
            return FormatByteSize(qint64(MailAccounts.Get(row).KBUsed) * 1024);
        };
        QCOMPARE(MailAccounts.Get(0).KBMax, 1048576);
        QCOMPARE(cells(0), (QStringList{"0", "0%", usedText(0), "1.00 GB"}));
        const int half = int(qint64(MailAccounts.Get(1).KBUsed) * 100 / MailAccounts.Get(1).KBMax);
        QVERIFY2(half >= 61 && half <= 85, qPrintable(QString::number(half)));
        QCOMPARE(cells(1), (QStringList{"1", QString::number(half) + "%", usedText(1), "10.00 MB"}));
        QCOMPARE(cells(2), (QStringList{"2", "100%", usedText(2), "1.00 MB"}));
        QCOMPARE(cells(3), (QStringList{"0", "N/A", "0 B", "N/A"}));
        QCOMPARE(cells(4), (QStringList{"2", "-", "-", "-"}));
        QCOMPARE(MailAccounts.Get(4).KBUsed, 0);
        QCOMPARE(MailAccounts.Get(4).KBMax, 0);

        QVERIFY(log.has("INFO Starting quota update for 5 accounts..."));
        QVERIFY(log.has("INFO Row 2 (127.0.0.1): 100% used"));
        QVERIFY(log.has("INFO Row 3 (127.0.0.1): Quota not available"));
        QVERIFY(
            log.has("INFO Row 4 (127.0.0.1): ERROR - ERROR connecting to 127.0.0.1: Server does not offer "
                    "STARTTLS"));
        QVERIFY(log.has("INFO Update completed. Processed all 5 accounts."));
        QVERIFY(log.has("INFO Quota update completed successfully."));
        for (const QString& secret : kPasswords)
            QVERIFY(!log.text().contains(secret));

        // Only the account at or above the threshold (80) raised an alert.
        const QList<TFakeDesktopNotifier::TShown> shown = w.platform.notifier->shown;
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].name, QString("QuotaAlert_127.0.0.1"));
        QCOMPARE(shown[0].title, QString("Mailbox Quota Alert"));
        QCOMPARE(shown[0].body,
                 "127.0.0.1 (full)\r\nUsed: " + usedText(2) + " / 1.00 MB (100%)\r\nOccupancy: 100%");

        QCOMPARE(w.find<TStatusText>("lblStatus")->text(), QString("Ready"));
        QVERIFY(w.grid()->isEnabled());
        QVERIFY(w.find<QToolButton>("btnRefresh")->isEnabled());
        QVERIFY(!w.find<QPushButton>("btnStopUpdate")->isVisible());
        QVERIFY(w.find<QTimer>("tmrRefresh")->isActive());

        // The sizes reach the file with the next save, not before.
        for (const TMailAccount& a : accountsInFile())
            QCOMPARE(a.KBMax, 0);
        const QList<TMailAccount> checked = MailAccounts.Items();
        w.close();
        QCOMPARE(accountsInFile(), checked);
    }

    // A message limit and a second quota root, as Dovecot answers them: the row shows the fuller one, the
    // tooltip says which and lists the others, the alert speaks of messages, and the file keeps it all.
    void resourcesBeyondStorage() {
        QVERIFY(openWith(w, {dove("counted", kPasswords[4]), dove("domain", kPasswords[5])}));
        const LogTail log;
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(waitForEnd());
        const auto cells = [this](int row) {
            return QStringList{w.grid()->Cells(colGlyph, row), w.grid()->Cells(colPercent, row),
                               w.grid()->Cells(colUsed, row), w.grid()->Cells(colMax, row)};
        };
        QCOMPARE(cells(0), (QStringList{"2", "90% \u2709", FormatByteSize(MailAccounts.Get(0).KBUsed * 1024),
                                        "1.00 GB"}));
        const TMailAccount domain = MailAccounts.Get(1);
        QCOMPARE(domain.KBMax, 200);
        const int percent = int(domain.KBUsed * 100 / 200);
        QVERIFY2(percent >= 70 && percent <= 85, qPrintable(QString::number(percent)));
        QCOMPARE(cells(1), (QStringList{"1", QString::number(percent) + "%",
                                        FormatByteSize(domain.KBUsed * 1024), "200.00 KB"}));
        QVERIFY(log.has("INFO Row 0 (127.0.0.1): 90% of the message limit used"));

        const QAbstractItemModel* model = w.grid()->model();
        const QString counted = model->data(model->index(0, colHost), Qt::ToolTipRole).toString();
        QVERIFY2(counted.contains("90 % of the message limit (9 of 10 messages)") &&
                     counted.contains("Also 0 % of the storage limit ("),
                 qPrintable(counted));
        const QString twoRoots = model->data(model->index(1, colHost), Qt::ToolTipRole).toString();
        QVERIFY2(twoRoots.contains(QString::number(percent) +
                                   " % of the storage limit of &quot;Domain quota&quot;") &&
                     twoRoots.contains("Also 0 % of the storage limit of &quot;User quota&quot;"),
                 qPrintable(twoRoots));
        QVERIFY(model->data(model->index(0, colGlyph), Qt::AccessibleDescriptionRole)
                    .toString()
                    .contains("90% of the message limit"));

        const QList<TFakeDesktopNotifier::TShown> shown = w.platform.notifier->shown;
        QCOMPARE(shown.size(), 1); // the threshold is 80
        QCOMPARE(shown[0].body, QString("127.0.0.1 (counted)\r\nMessages: 9 / 10 (90%)\r\nOccupancy: 90%"));

        // Kept in the file, and shown the same from it at the next start.
        const QList<TMailAccount> checked = MailAccounts.Items();
        w.close();
        QCOMPARE(accountsInFile(), checked);
        QVERIFY(openWith(w, accountsInFile()));
        QCOMPARE(cells(0).mid(0, 2), (QStringList{"2", "90 \u2709"}));
        QCOMPARE(cells(1).mid(0, 2), (QStringList{"1", QString::number(percent)}));
    }

    void doubleClickRefreshesOneAccount() {
        QVERIFY(openWith(w, {dove("alice", kPasswords[0], 10, 100), dove("half", kPasswords[1], 20, 100)}));
        const LogTail log;
        w.doubleClick(1);
        QVERIFY(w.probe().updating());
        QVERIFY(waitForEnd());
        QVERIFY(log.has("INFO Account[0] 127.0.0.1: AuthMethod=0 OAuth2Provider=0 RefreshToken=empty"));
        QVERIFY(!log.text().contains("Account[1]"));
        QVERIFY(log.has("INFO (1/1) Connecting to 127.0.0.1..."));
        QVERIFY(log.has("INFO Update completed. Processed all 1 accounts."));
        QCOMPARE(w.grid()->Cells(colPercent, 0), QString("10"));
        QVERIFY(w.grid()->Cells(colPercent, 1).endsWith('%'));
        QCOMPARE(MailAccounts.Get(0).KBUsed, 10);

        w.probe().startRefreshQuota(2);
        QVERIFY(log.has("INFO Invalid account index (2)."));
        QVERIFY(!w.probe().updating());
    }

    // Stop ends the check under way at once, whatever its time-out.
    void stopDuringTheCheckOfADrippingServer() {
        const auto server = dripping();
        QVERIFY(server);
        QVERIFY(openWith(w, {dove("alice", kPasswords[0]), silent(*server, 100, 1000, 60),
                             dove("half", kPasswords[1], 5, 10)}));
        const LogTail log;
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(QTest::qWaitFor([&] { return server->connectionCount() == 1; }, 20000));
        QCOMPARE(w.find<TStatusText>("lblStatus")->text(), QString("Updating (2/3) - 127.0.0.1"));

        w.probe().refreshTimerFired();
        QVERIFY(log.has("INFO Timer fired but update already in progress, skipping..."));
        w.probe().startRefreshQuota(-1);
        QVERIFY(log.has("INFO Update in progress, press stop to halt."));
        w.find<QToolButton>("btnDrwAdd")->click();
        QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), QString("Update in progress, press stop to halt."));

        w.find<QPushButton>("btnStopUpdate")->click();
        QCOMPARE(w.find<QPushButton>("btnStopUpdate")->text(), QString("Stopping..."));
        QVERIFY(!w.find<QPushButton>("btnStopUpdate")->isEnabled());
        QCOMPARE(w.find<TStatusText>("lblStatus")->text(), QString("Stopping update..."));
        QVERIFY(waitForEnd(10000));
        QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), QString()); // the refusal ended with the run

        QStringList expected{"Stop requested by user - signaling cancellation...",
                             "Cancellation token signaled", "Operation cancelled after quota check",
                             "Update cancelled. Processed 1 of 3 accounts.",
                             "Quota update was cancelled by user."};
        for (const QString& line : expected)
            QVERIFY2(log.has("INFO " + line), qPrintable(line));
        QVERIFY(w.grid()->Cells(colPercent, 0).endsWith('%'));
        QCOMPARE(w.grid()->Cells(colPercent, 1), QString("10"));
        QCOMPARE(w.grid()->Cells(colPercent, 2), QString("50"));
        QCOMPARE(MailAccounts.Get(1).KBUsed, 100);
        QCOMPARE(MailAccounts.Get(1).KBMax, 1000);

        // The next refresh offers "stop" again.
        w.doubleClick(2);
        QCOMPARE(w.find<QPushButton>("btnStopUpdate")->text(), QString("stop"));
        QVERIFY(w.find<QPushButton>("btnStopUpdate")->isEnabled());
        QVERIFY(waitForEnd());
        QVERIFY(w.grid()->Cells(colPercent, 2).endsWith('%'));
    }

    void closingDuringARefreshStopsTheWorkerBeforeSaving() {
        const auto server = dripping();
        QVERIFY(server);
        QVERIFY(openWith(w, {silent(*server, 100, 1000, 60), dove("alice", kPasswords[0], 7, 70)}));
        const QList<TMailAccount> before = MailAccounts.Items();
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(QTest::qWaitFor([&] { return server->connectionCount() == 1; }, 20000));
        const LogTail log;
        QElapsedTimer closing;
        closing.start();
        QVERIFY(w.form->close());
        w.close();
        QVERIFY2(closing.elapsed() < 30000, "the close waited for the check's time-out");

        QStringList order{"Force stopping update thread...",
                          "Waiting for thread to terminate...",
                          "Operation cancelled after quota check",
                          "Quota update was cancelled by user.",
                          "Thread terminated gracefully",
                          "Accounts and settings saved successfully",
                          "Cleanup completed"};
        const QString text = log.text();
        qsizetype at = 0;
        for (const QString& line : order) {
            const qsizetype next = text.indexOf("] " + line + "\r\n", at);
            QVERIFY2(next >= 0, qPrintable(line + "\n" + text));
            at = next;
        }
        QCOMPARE(accountsInFile(), before);
    }

    // A worker still running when the shutdown's wait ends (no wait at all here: its end waits for a
    // hand-over) is left running: it ends on its own later and finds the window gone, not freed widgets.
    void closingWhileTheWorkerOutlivesTheWait() {
        const auto server = FakeImapServer::silent();
        QVERIFY(server);
        QVERIFY(openWith(w, {silent(*server, 100, 1000)}));
        w.probe().setShutdownWaitSlices(0);
        w.find<QToolButton>("btnRefresh")->click();
        QVERIFY(QTest::qWaitFor([&] { return server->connectionCount() == 1; }, 20000));
        QThread* worker = w.probe().workerThread();
        const LogTail log;
        w.close();
        QVERIFY(log.has("WARN Warning: Thread did not terminate within timeout"));
        QVERIFY(log.has("INFO Cleanup completed"));

        QVERIFY(QTest::qWaitFor([&] { return worker->isFinished(); }, 20000));
        delete worker;
        QVERIFY(log.has("INFO Update cancelled. Processed 0 of 1 accounts."));
        QVERIFY(!log.text().contains("Quota update was cancelled by user."));
    }
};

QTEST_MAIN(TestRefresh)
#include "tst_refresh.moc"
