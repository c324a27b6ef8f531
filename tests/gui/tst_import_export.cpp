// Export and import from the settings tab, the file dialogs and message boxes answered as a user would.
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "storage/ImportExport.h"
#include "storage/Scrambler.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QtTest>

namespace {

const QString kStamp = QStringLiteral("\\d{8}_\\d{6}");

QList<TMailAccount> threeAccounts() {
    return {makeAccount("a.example", "ann"), makeAccount("b.example", "bob"), makeAccount("c.example", "cy")};
}

QStringList filesIn(const QString& folder, const QString& pattern) {
    return QDir(folder).entryList({pattern}, QDir::Files);
}

} // namespace

class TestImportExport : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;
    QTemporaryDir dir;

    // Runs `then` when the file dialog that opens next hands over its choice (before the handler sees it).
    static std::unique_ptr<QTimer> whenFileChosen(std::function<void()> then) {
        auto hook = std::make_unique<QTimer>();
        hook->setInterval(1);
        QTimer* timer = hook.get();
        connect(timer, &QTimer::timeout, [timer, then] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                connect(dialog, &QFileDialog::fileSelected, then);
                timer->stop();
            }
        });
        hook->start();
        return hook;
    }

    // The dialogs a click opens, answered with these entries; what they showed.
    static QStringList clickAnswering(QPushButton* button, QList<std::optional<QString>> entries) {
        ModalAnswerer answers(std::move(entries));
        button->click();
        return answers.seen;
    }

private slots:
    void init() {
        for (const QString& f : filesIn(home.dataFolder(), "mailboxes.qiv.*"))
            QFile::remove(home.dataFolder() + '/' + f);
    }
    void cleanup() { w.close(); }

    void exportToANewFileAndOverAnOldOne() {
        QVERIFY(openWith(w, threeAccounts()));
        const QString target = dir.filePath("out.qiv");
        const LogTail log;
        QStringList seen = clickAnswering(w.find<QPushButton>("btnDrwExport"), {target});
        QCOMPARE(seen.size(), 2);
        QVERIFY2(QRegularExpression("^file: Export Mailbox Accounts \\| " +
                                    QRegularExpression::escape(home.home()) + "/Documents/mailboxes_export_" +
                                    kStamp + "\\.qiv \\| QIV Files \\(\\*\\.qiv\\)$")
                     .match(seen[0])
                     .hasMatch(),
                 qPrintable(seen[0]));
        QCOMPARE(seen[1], "box: Mailbox accounts exported successfully to:\r\n" + target);
        QCOMPARE(readAll(target), readAll(GetAccountsFilePath()));
        QCOMPARE(filesIn(dir.path(), "*"), QStringList{"out.qiv"});
        QVERIFY(log.has("INFO Successfully exported 3 accounts to: " + target));

        // The dialog asks before it overwrites; the old bytes go to a backup first.
        writeBytes(target, "old bytes");
        seen = clickAnswering(w.find<QPushButton>("btnDrwExport"), {target, "Yes"});
        QCOMPARE(seen.size(), 3);
        QVERIFY2(seen[1].startsWith("question: ") && seen[1].contains("already exists"), qPrintable(seen[1]));
        QCOMPARE(seen[2], "box: Mailbox accounts exported successfully to:\r\n" + target);
        const QStringList backups = filesIn(dir.path(), "out.qiv.backup.*");
        QCOMPARE(backups.size(), 1);
        QVERIFY(QRegularExpression("^out\\.qiv\\.backup\\." + kStamp + "$").match(backups[0]).hasMatch());
        QCOMPARE(readAll(dir.filePath(backups[0])), QByteArray("old bytes"));
        QVERIFY(log.has("INFO Created backup: " + dir.filePath(backups[0])));
        QCOMPARE(readAll(target), readAll(GetAccountsFilePath()));
    }

    void exportRefusalsAndFailure() {
        QVERIFY(openWith(w, {}));
        QCOMPARE(clickAnswering(w.find<QPushButton>("btnDrwExport"), {}),
                 QStringList{"box: No mailbox accounts to export."});

        QVERIFY(openWith(w, threeAccounts()));
        QCOMPARE(clickAnswering(w.find<QPushButton>("btnDrwExport"), {std::nullopt}).size(),
                 1); // cancelled: nothing more
        // A folder that does not exist is refused in the dialog, which stays open for another choice.
        const QStringList refused = clickAnswering(w.find<QPushButton>("btnDrwExport"),
                                                   {dir.filePath("no-such-folder/x.qiv"), std::nullopt});
        QCOMPARE(refused.size(), 3);
        QCOMPARE(refused[1], "box: The folder " + dir.filePath("no-such-folder") +
                                 " does not exist.\r\nChoose an existing folder.");
        QVERIFY(refused[2].startsWith("file: Export Mailbox Accounts | "));
        QVERIFY(!QFileInfo::exists(dir.filePath("no-such-folder")));
        const LogTail log;
        const QString target = dir.filePath("folder-gone/x.qiv");
        QDir().mkpath(dir.filePath("folder-gone"));
        // The folder goes away behind the dialog's back.
        ModalAnswerer answers({target});
        const auto hook = whenFileChosen([&] { QDir(dir.filePath("folder-gone")).removeRecursively(); });
        w.find<QPushButton>("btnDrwExport")->click();
        QCOMPARE(answers.seen.size(), 2);
        QVERIFY2(answers.seen[1].startsWith("box: Export failed: Cannot create file \"" + target + "\""),
                 qPrintable(answers.seen[1]));
        QCOMPARE(log.text().count("] Export failed: "), 1);
    }

    // With no accounts: no question and no backup; the grid, the settings tab and the autostart entry show
    // what came in, and both are saved.
    void importIntoNoAccounts() {
        TConfigData settings;
        settings.RefreshInMinutes = 7;
        settings.OccupationThreshold = 66;
        settings.autoStart = true;
        writeAccountsFile(threeAccounts(), settings);
        const QString source = dir.filePath("in.qiv");
        QFile::remove(source);
        QVERIFY(QFile::rename(GetAccountsFilePath(), source));
        QVERIFY(openWith(w, {}));
        w.platform.autostart->calls.clear();

        const LogTail log;
        const QStringList seen = clickAnswering(w.find<QPushButton>("btnDrwImport"), {source});
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0],
                 "file: Import Mailbox Accounts | " + home.home() + "/Documents | QIV Files (*.qiv)");
        QCOMPARE(seen[1], "box: Successfully imported 3 mailbox accounts from:\r\n" + source);
        QCOMPARE(w.column(colHost), (QStringList{"a.example", "b.example", "c.example"}));
        QCOMPARE(w.find<QSpinBox>("spnTimeout")->value(), 7);
        QCOMPARE(w.find<QSpinBox>("spnTreshold")->value(), 66);
        QVERIFY(w.find<QCheckBox>("swtAutostart")->isChecked());
        QVERIFY(!w.platform.autostart->calls.isEmpty() && w.platform.autostart->calls.constLast().enabled);
        QCOMPARE(readAll(GetAccountsFilePath()), readAll(source));
        QVERIFY(filesIn(home.dataFolder(), "mailboxes.qiv.backup.*").isEmpty());
        QVERIFY(log.has("INFO Successfully imported 3 accounts from: " + source));
    }

    // Accounts there: the question (No by default); then a backup, and a file that cannot be used changes
    // nothing, in memory or on disk, settings included.
    void importOverAccounts_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("outcome"); // the last box; empty: none
        QTest::newRow("declined") << QByteArray("[]") << "No" << QString();
        QTest::newRow("legacy array") << QByteArray(R"([{"Host":"legacy.example","User":"old"}])") << "Yes"
                                      << "box: Successfully imported 1 mailbox accounts from:\r\n%1";
        QTest::newRow("not JSON") << QByteArray("{oops") << "Yes"
                                  << "box: Import failed: Failed to parse JSON\r\n"
                                     "Previous accounts have been restored from backup.";
        QTest::newRow("empty") << QByteArray("") << "Yes"
                               << "box: Import failed: File is empty\r\n"
                                  "Previous accounts have been restored from backup.";
        QTest::newRow("top-level scalar") << QByteArray("true") << "Yes"
                                          << "box: Import failed: Unknown JSON format\r\n"
                                             "Previous accounts have been restored from backup.";
    }
    void importOverAccounts() {
        QFETCH(QByteArray, content);
        QFETCH(QString, answer);
        QFETCH(QString, outcome);
        TConfigData settings;
        settings.RefreshInMinutes = 9;
        QVERIFY(openWith(w, threeAccounts(), settings));
        SetProtectionPassword(QStringLiteral("reveal"));
        w.probe().saveAccountsAndSettings();
        const QByteArray before = readAll(GetAccountsFilePath());
        const TConfigData settingsBefore = TheSettings;
        const QString source = dir.filePath("in.qiv");
        writeBytes(source, content);

        const LogTail log;
        const QStringList seen = clickAnswering(w.find<QPushButton>("btnDrwImport"), {source, answer});
        QCOMPARE(seen.value(1),
                 QString("question: This will replace your current 3 mailbox account(s). Continue?"));
        QCOMPARE(seen.value(2), QString(outcome).replace("%1", source));
        const QStringList backups = filesIn(home.dataFolder(), "mailboxes.qiv.backup.*");
        QCOMPARE(backups.size(), answer == "Yes" ? 1 : 0);
        if (outcome.contains("Successfully")) {
            QCOMPARE(w.column(colHost), QStringList{"legacy.example"});
            QCOMPARE(TheSettings, TConfigData());
            QCOMPARE(w.find<QSpinBox>("spnTimeout")->value(), 60);
            QCOMPARE(readAll(GetAccountsFilePath()), SerializeAccounts(TConfigData(), MailAccounts.Items()));
            QCOMPARE(readAll(home.dataFolder() + '/' + backups[0]), before);
            QVERIFY(
                log.has("INFO Created backup of current accounts: " + home.dataFolder() + '/' + backups[0]));
            return;
        }
        QCOMPARE(w.column(colHost), (QStringList{"a.example", "b.example", "c.example"}));
        QCOMPARE(TheSettings, settingsBefore);
        QCOMPARE(w.find<QSpinBox>("spnTimeout")->value(), 9);
        QCOMPARE(readAll(GetAccountsFilePath()), before);
        if (answer == "Yes")
            QVERIFY(log.has("INFO Restored backup after import failure"));
    }

    // The chosen file vanished, and the refusal while a refresh runs (as for Add, Edit and Delete).
    void importRefusals() {
        QVERIFY(openWith(w, threeAccounts()));
        const QString gone = dir.filePath("gone.qiv");
        writeBytes(gone, "[]");
        ModalAnswerer answers({gone});
        const auto hook = whenFileChosen([&] { QFile::remove(gone); });
        w.find<QPushButton>("btnDrwImport")->click();
        QCOMPARE(answers.seen.value(1), "box: Selected file does not exist: " + gone);

        w.probe().setUpdating(true);
        QCOMPARE(clickAnswering(w.find<QPushButton>("btnDrwImport"), {gone}), QStringList());
        QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), QString("Update in progress, press stop to halt."));
        w.probe().setUpdating(false);
        QCOMPARE(w.column(colHost), (QStringList{"a.example", "b.example", "c.example"}));
    }
};

QTEST_MAIN(TestImportExport)
#include "tst_import_export.moc"
