// The main window without a server: start-up, grid fill, selection, sort, shortcuts, removal, settings.
#include "GuiTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "ui/common/StatusWidgets.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

namespace {

QStringList hostsOf(const QList<TMailAccount>& accounts) {
    QStringList hosts;
    for (const TMailAccount& a : accounts)
        hosts << a.Host;
    return hosts;
}

TConfigData settingsInFile() {
    return fileState().settings;
}

// The shown columns narrower than their given width, their header or one of their cells as the view itself
// measures them.
QStringList narrowColumns(TMailboxGrid* grid) {
    const int given[] = {41, 47, 103, 72, 71, 113};
    QAbstractItemView* view = grid;
    QStringList narrow;
    for (int c = colGlyph; c <= colUser; ++c) {
        const int needed =
            std::max({given[c], grid->horizontalHeader()->sectionSizeHint(c), view->sizeHintForColumn(c)});
        if (grid->columnWidth(c) < needed)
            narrow << QString("\"%1\" %2 < %3")
                          .arg(grid->Model()->HeaderText(c))
                          .arg(grid->columnWidth(c))
                          .arg(needed);
    }
    return narrow;
}

int shownColumnsWidth(const TMailboxGrid* grid) {
    int width = 0;
    for (int c = colGlyph; c <= colUser; ++c)
        width += grid->columnWidth(c);
    return width;
}

QList<TMailAccount> numberedAccounts(int count) {
    QList<TMailAccount> accounts;
    for (int i = 0; i < count; ++i)
        accounts << makeAccount("host" + QString::number(i) + ".example", "user" + QString::number(i));
    return accounts;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;

private slots:
    void cleanup() { w.close(); }

    void startsFromTheFileWithoutWritingIt() {
        TConfigData settings;
        settings.OccupationThreshold = 0;
        settings.RefreshInMinutes = -5;
        settings.startMinimized = true;
        writeAccountsFile({makeAccount("a.example", "ann"), makeAccount("b.example", "bob")}, settings);
        const QByteArray before = readAll(GetAccountsFilePath());
        const LogTail log;
        QVERIFY(w.open());

        QCOMPARE(w.column(colHost), (QStringList{"a.example", "b.example"}));
        QCOMPARE(w.find<QSpinBox>("spnTreshold")->value(), 50);
        QCOMPARE(w.find<QSpinBox>("spnTimeout")->value(), 30);
        QVERIFY(w.find<QCheckBox>("swtMinimized")->isChecked());
        QVERIFY(!w.find<QCheckBox>("swtAutostart")->isChecked());
        QCOMPARE(TheSettings.OccupationThreshold, 50);
        QVERIFY(log.has("INFO LoadSettingsToUI completed: spnTreshold.Value=50.00, spnTimeout.Value=30.00, "
                        "swtMinimized.IsChecked=True, swtAutostart.IsChecked=False"));
        QVERIFY(log.has("INFO Timer interval set to 30 minutes (1800000 ms), Enabled: True"));
        QVERIFY(w.find<QTimer>("tmrRefresh")->isActive());
        QCOMPARE(w.find<QTimer>("tmrRefresh")->interval(), 1800000);
        QCOMPARE(w.grid()->Row(), 0);
        QCOMPARE(w.probe().selectedRows(), QList<int>{0});
        QCOMPARE(w.find<QTabWidget>("TabMain")->currentWidget(), w.find("tabMailboxes"));
        QVERIFY(!w.probe().drawerOpen());
        QCOMPARE(w.find<TStatusText>("lblStatus")->text(), QString("Ready"));
        QVERIFY(!w.find<QPushButton>("btnStopUpdate")->isVisible());
        QCOMPARE(w.find<QGroupBox>("expWindows")->title(), QString("Desktop settings"));
        // Showing the window again rebuilds the grid and reloads the controls, still without a write.
        w.form->hide();
        w.form->show();
        QCOMPARE(readAll(GetAccountsFilePath()), before);
    }

    void emptyList() {
        const LogTail log;
        QVERIFY(openWith(w, {}));
        QCOMPARE(w.grid()->RowCount(), 0);
        QVERIFY(w.probe().selectedRows().isEmpty());
        QCOMPARE(w.probe().anchorRow(), -1);
        QVERIFY(!w.find<QTimer>("tmrRefresh")->isActive());
        w.key(Qt::Key_F5);
        QVERIFY(!w.probe().updating());
        QVERIFY(!log.text().contains("Accounts and settings saved successfully"));
    }

    void fillRules_data() {
        QTest::addColumn<int>("kbUsed");
        QTest::addColumn<int>("kbMax");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("cells"); // face, percent, used, limit, password mask
        QTest::addColumn<quint32>("percentColour");

        QTest::newRow("no limit") << 2048 << 0 << "pw"
                                  << QStringList{"0", "N/A", "2.00 MB", "N/A", "********"} << 0u;
        QTest::newRow("60 is green") << 600 << 1000 << "pw"
                                     << QStringList{"0", "60", "600.00 KB", "1000.00 KB", "********"} << 0u;
        QTest::newRow("61 is yellow")
            << 610 << 1000 << "pw" << QStringList{"1", "61", "610.00 KB", "1000.00 KB", "********"}
            << 0xFFB8860Bu;
        QTest::newRow("85 is yellow")
            << 850 << 1000 << "pw" << QStringList{"1", "85", "850.00 KB", "1000.00 KB", "********"}
            << 0xFFB8860Bu;
        QTest::newRow("86 is red") << 860 << 1000 << "pw"
                                   << QStringList{"2", "86", "860.00 KB", "1000.00 KB", "********"}
                                   << 0xFFC62828u;
        QTest::newRow("no overflow") << 30000000 << 40000000 << "pw"
                                     << QStringList{"1", "75", "28.61 GB", "38.15 GB", "********"}
                                     << 0xFFB8860Bu;
        QTest::newRow("password of 3")
            << 0 << 0 << "abc" << QStringList{"0", "N/A", "0 B", "N/A", "********"} << 0u;
        QTest::newRow("password of 12")
            << 0 << 0 << "abcdefghijkl" << QStringList{"0", "N/A", "0 B", "N/A", "************"} << 0u;
        QTest::newRow("no password") << 0 << 0 << "" << QStringList{"0", "N/A", "0 B", "N/A", ""} << 0u;
    }
    void fillRules() {
        QFETCH(int, kbUsed);
        QFETCH(int, kbMax);
        QFETCH(QString, password);
        QFETCH(QStringList, cells);
        QFETCH(quint32, percentColour);
        if (!w.form)
            QVERIFY(openWith(w, {}));
        TMailAccount a = makeAccount("  mail.example.org ", " ann ", kbUsed, kbMax);
        a.Password = password;
        a.Webmail = " https://webmail.example.org ";
        a.Port = 143;
        a.SSL_Required = false;
        a.Timeout_Seconds = 7;
        MailAccounts.Clear();
        MailAccounts.Add(a);
        w.probe().fillMailboxGrid();

        TMailboxGrid* grid = w.grid();
        QCOMPARE((QStringList{grid->Cells(colGlyph, 0), grid->Cells(colPercent, 0), grid->Cells(colUsed, 0),
                              grid->Cells(colMax, 0), grid->Cells(colPassword, 0)}),
                 cells);
        QCOMPARE(
            (QStringList{grid->Cells(colHost, 0), grid->Cells(colUser, 0), grid->Cells(colWebmail, 0),
                         grid->Cells(colPort, 0), grid->Cells(colSSL, 0), grid->Cells(colTimeout, 0)}),
            (QStringList{"mail.example.org", "ann", "https://webmail.example.org", "143", "False", "7"}));
        QVERIFY(!grid->Model()
                     ->data(grid->Model()->index(0, colGlyph), Qt::DecorationRole)
                     .value<QIcon>()
                     .isNull());
        const auto look = w.delegate()->Look(grid->Model()->index(0, colPercent), w.cellOption(true));
        QCOMPARE(look.warning.isValid() ? look.warning.rgba() : 0u, percentColour);
        QCOMPARE(look.bold, percentColour != 0);
        QVERIFY(!w.delegate()->Look(grid->Model()->index(0, colHost), w.cellOption(true)).text.isValid());
    }

    // One result into its row and account; an alert from the threshold up, only for a result with a limit.
    // The row and the alert follow the headline: the fullest of storage and messages.
    void rowUpdate_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QList<TQuotaResource>>("resources");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<QStringList>("cells"); // face, percent, used, limit; empty: the row is unchanged
        QTest::addColumn<QString>("alert");     // the notification's second line; empty: none
        using R = QList<TQuotaResource>;
        QTest::newRow("at the threshold")
            << 1 << R{{"", "STORAGE", 800, 1000}} << "" << 80
            << QStringList{"1", "80%", "800.00 KB", "1000.00 KB"} << "Used: 800.00 KB / 1000.00 KB (80%)";
        QTest::newRow("one below") << 1 << R{{"", "STORAGE", 790, 1000}} << "" << 80
                                   << QStringList{"1", "79%", "790.00 KB", "1000.00 KB"} << "";
        QTest::newRow("no limit, whatever the threshold")
            << 1 << R{{"", "STORAGE", 2048, 0}} << "" << 0 << QStringList{"0", "N/A", "2.00 MB", "N/A"} << "";
        QTest::newRow("the message count fuller than the storage")
            << 1 << R{{"", "STORAGE", 100, 1000}, {"", "MESSAGE", 960, 1000}} << "" << 80
            << QStringList{"2", "96% \u2709", "100.00 KB", "1000.00 KB"} << "Messages: 960 / 1000 (96%)";
        QTest::newRow("a message limit alone")
            << 1 << R{{"", "MESSAGE", 9, 10}} << "" << 80
            << QStringList{"2", "90% \u2709", "9 messages", "10 messages"} << "Messages: 9 / 10 (90%)";
        QTest::newRow("a full second root")
            << 1 << R{{"User", "STORAGE", 1, 1000}, {"Domain", "STORAGE", 99, 100}} << "" << 80
            << QStringList{"2", "99%", "99.00 KB", "100.00 KB"} << "Used: 99.00 KB / 100.00 KB (99%)";
        QTest::newRow("a failed check") << 1 << R{} << "ERROR connecting to b.example: refused" << 0
                                        << QStringList{"2", "-", "-", "-"} << "";
        QTest::newRow("a row that is not there")
            << 2 << R{{"", "STORAGE", 1, 2}} << "" << 0 << QStringList() << "";
    }
    void rowUpdate() {
        QFETCH(int, row);
        QFETCH(QList<TQuotaResource>, resources);
        QFETCH(QString, error);
        QFETCH(int, threshold);
        QFETCH(QStringList, cells);
        QFETCH(QString, alert);
        QVERIFY(
            openWith(w, {makeAccount("a.example", "ann", 1, 10), makeAccount("b.example", "bob", 5, 10)}));
        TheSettings.OccupationThreshold = threshold;
        const LogTail log;
        TQuota quota;
        SetQuotaResources(quota, resources);
        w.form->UI_UpdateRow(row, quota, error);

        const QStringList rowCells{w.grid()->Cells(colGlyph, 1), w.grid()->Cells(colPercent, 1),
                                   w.grid()->Cells(colUsed, 1), w.grid()->Cells(colMax, 1)};
        if (cells.isEmpty()) {
            QCOMPARE(rowCells, (QStringList{"0", "50", "5.00 KB", "10.00 KB"}));
            QVERIFY(log.has("INFO UI_UpdateRow: invalid row 2"));
            QCOMPARE(MailAccounts.Get(1).KBUsed, 5);
        } else {
            QCOMPARE(rowCells, cells);
            QCOMPARE(MailAccounts.Get(1).KBUsed, quota.Used);
            QCOMPARE(MailAccounts.Get(1).KBMax, quota.Max);
            // The row as the file keeps it shows the same after a restart, as bare numbers.
            TQuota stored = StoredQuota(MailAccounts.Get(1));
            QCOMPARE(stored.Percent, quota.Percent);
            QCOMPARE(HeadlineIsMessages(stored), HeadlineIsMessages(quota));
        }
        QCOMPARE(w.platform.notifier->shown.size(), alert.isEmpty() ? 0 : 1);
        if (!alert.isEmpty())
            QCOMPARE(w.platform.notifier->shown[0].body, "b.example (bob)\r\n" + alert + "\r\nOccupancy: " +
                                                             rowCells[1].section('%', 0, 0) + '%');
    }

    // At the first showing every shown column fits its header and its cells, the last one fills the grid,
    // and the window has grown for the columns as far as the screen allows; a result wider than anything
    // before widens its column. A host too long for the screen is elided: every other column stays in
    // sight, the face and the percentage first.
    void columnsFitTheirTexts_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("window"); // "as designed", "grown", "screen wide"
        QTest::newRow("short texts") << "a.example"
                                     << "as designed";
        QTest::newRow("a longer host") << "imap.mail-provider-with-a-long-name.example.org"
                                       << "grown";
        QTest::newRow("wider than the screen") << "imap." + QString(294, 'w') + ".example"
                                               << "screen wide";
    }
    void columnsFitTheirTexts() {
        QFETCH(QString, host);
        QFETCH(QString, window);
        // Yellow and red percentages are bold.
        QVERIFY(
            openWith(w, {makeAccount(host, "someone@example.org", 1, 10),
                         makeAccount("b.example", "bob", 7, 10), makeAccount("c.example", "carl", 9, 10)}));
        TMailboxGrid* grid = w.grid();
        const QStringList narrow = window == "screen wide" ? QStringList{"\"Host\""} : QStringList();
        auto narrowNames = [&] {
            QStringList names;
            for (const QString& column : narrowColumns(grid))
                names << column.section(' ', 0, 0);
            return names;
        };
        // Whole in the view, without scrolling: every shown cell of the first row but an elided host.
        auto inSight = [&] {
            QStringList hidden;
            for (int c = colGlyph; c <= colUser; ++c) {
                const QRect cell = grid->visualRect(grid->Model()->index(0, c));
                if (c != colHost && !grid->viewport()->rect().contains(cell))
                    hidden << grid->Model()->HeaderText(c);
            }
            return hidden;
        };
        QCOMPARE(narrowNames(), narrow);
        QCOMPARE(inSight(), QStringList());
        const int screenWidth = w.form->screen()->availableGeometry().width();
        if (window == "as designed")
            QCOMPARE(w.form->width(), 560);
        else if (window == "grown")
            QVERIFY2(w.form->width() > 560 && w.form->frameGeometry().width() < screenWidth,
                     qPrintable(QString::number(w.form->width())));
        else
            QCOMPARE(w.form->frameGeometry().width(), screenWidth);
        QCOMPARE(grid->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(shownColumnsWidth(grid), grid->viewport()->width());
        if (window != "screen wide") {
            // Made wider, the last column takes the new room.
            w.form->resize(w.form->width() + 80, w.form->height());
            QTRY_COMPARE(shownColumnsWidth(grid), grid->viewport()->width());
        }

        const int usedWidth = grid->columnWidth(colUsed);
        TQuota quota;
        SetQuotaResources(quota, {{"", "STORAGE", 1000, 1024}});
        w.form->UI_UpdateRow(1, quota, QString());
        QCOMPARE(grid->Cells(colUsed, 1), QString("1000.00 KB"));
        QVERIFY(grid->columnWidth(colUsed) > usedWidth);
        QCOMPARE(narrowNames(), narrow);
        QVERIFY(shownColumnsWidth(grid) >= grid->viewport()->width());
        QCOMPARE(inSight(), QStringList());
    }

    void selection_data() {
        QTest::addColumn<QString>("steps"); // row clicks, "c"/"s" for Ctrl/Shift held; "down": the Down key
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("current");

        QTest::newRow("click") << "2" << QList<int>{2} << 2 << 2;
        QTest::newRow("ctrl-clicks add rows") << "1 c3 c5" << QList<int>{1, 3, 5} << 5 << 5;
        QTest::newRow("ctrl-click on a selected row removes it") << "1 c3 c1" << QList<int>{3} << 1 << 1;
        QTest::newRow("shift-click selects the range, anchor kept")
            << "1 s4" << QList<int>{1, 2, 3, 4} << 1 << 4;
        QTest::newRow("shift-click upwards from the same anchor")
            << "3 s4 s0" << QList<int>{0, 1, 2, 3} << 3 << 0;
        QTest::newRow("shift after ctrl starts at the ctrl row")
            << "1 c4 s2" << QList<int>{2, 3, 4} << 4 << 2;
        QTest::newRow("a plain click ends a multi-selection") << "1 c3 c4 2" << QList<int>{2} << 2 << 2;
        QTest::newRow("the keyboard moves to a single row") << "1 c3 down" << QList<int>{4} << 4 << 4;
    }
    void selection() {
        QFETCH(QString, steps);
        QFETCH(QList<int>, selected);
        QFETCH(int, anchor);
        QFETCH(int, current);
        QVERIFY(openWith(w, numberedAccounts(6)));
        w.grid()->setFocus();
        for (const QString& step : steps.split(' ')) {
            if (step == "down") {
                QTest::keyClick(w.grid(), Qt::Key_Down);
                continue;
            }
            Qt::KeyboardModifiers mods;
            if (step.startsWith('c'))
                mods = Qt::ControlModifier;
            else if (step.startsWith('s'))
                mods = Qt::ShiftModifier;
            w.click(step.right(1).toInt(), mods);
        }
        QCOMPARE(w.probe().selectedRows(), selected);
        QCOMPARE(w.probe().anchorRow(), anchor);
        QCOMPARE(w.grid()->Row(), current);
        // The multi-selection's own colour, except on the grid's current row.
        for (int r = 0; r < 6; ++r) {
            const auto look =
                w.delegate()->Look(w.grid()->Model()->index(r, colHost), w.cellOption(r == current));
            QCOMPARE(look.background.isValid(), selected.contains(r) && r != current);
            if (look.background.isValid())
                QCOMPARE(look.background.rgba(), 0x553A7BD5u);
        }
    }

    void sort_data() {
        QTest::addColumn<QList<int>>("headerClicks");
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("Host: the first click sorts descending")
            << QList<int>{colHost} << QStringList{"d.example", "c.example", "b.example", "A.example"}
            << "Sorted mailboxes by \"Host\" descending";
        QTest::newRow("Host twice") << QList<int>{colHost, colHost}
                                    << QStringList{"A.example", "b.example", "c.example", "d.example"}
                                    << "Sorted mailboxes by \"Host\" ascending";
        QTest::newRow("%: no limit before 0 percent")
            << QList<int>{colPercent} << QStringList{"b.example", "A.example", "c.example", "d.example"}
            << "Sorted mailboxes by \"%\" ascending";
        QTest::newRow("% twice") << QList<int>{colPercent, colPercent}
                                 << QStringList{"d.example", "c.example", "A.example", "b.example"}
                                 << "Sorted mailboxes by \"%\" descending";
        QTest::newRow("User: trimmed, ASCII case ignored")
            << QList<int>{colUser} << QStringList{"A.example", "c.example", "d.example", "b.example"}
            << "Sorted mailboxes by \"User\" ascending";
        QTest::newRow("Used (KB)") << QList<int>{colUsed}
                                   << QStringList{"b.example", "A.example", "c.example", "d.example"}
                                   << "Sorted mailboxes by \"Used (KB)\" ascending";
        QTest::newRow("the face column sorts by host")
            << QList<int>{colGlyph} << QStringList{"A.example", "b.example", "c.example", "d.example"}
            << "Sorted mailboxes by \"\" ascending";
    }
    void sort() {
        QFETCH(QList<int>, headerClicks);
        QFETCH(QStringList, hosts);
        QFETCH(QString, logLine);
        QVERIFY(openWith(w, {makeAccount("b.example", " Zed", 0, 0), makeAccount("A.example", "amy", 1, 100),
                             makeAccount("c.example", "Bob", 50, 100),
                             makeAccount("d.example", "carl", 90, 100)}));
        const QByteArray before = readAll(GetAccountsFilePath());
        const LogTail log;
        for (int column : headerClicks)
            w.clickHeader(column);
        QCOMPARE(hostsOf(MailAccounts.Items()), hosts);
        QCOMPARE(w.column(colHost), hosts);
        QVERIFY2(log.has("INFO " + logLine), qPrintable(log.text()));
        QCOMPARE(readAll(GetAccountsFilePath()), before);
    }

    // A run in progress (the flag as a refresh sets it): what must not touch the rows.
    void refusedWhileUpdating() {
        QVERIFY(openWith(w, numberedAccounts(3)));
        const LogTail log;
        w.probe().setUpdating(true);
        w.clickHeader(colHost);
        w.grid()->setFocus();
        w.key(Qt::Key_Delete, Qt::ControlModifier);
        w.find<QToolButton>("btnDrwDelete")->click();
        w.find<QToolButton>("btnDrwAdd")->click();
        w.find<QToolButton>("btnDrwEdit")->click();
        w.doubleClick(1);
        QCOMPARE(w.find<QLabel>("lblStatusLog")->text(), QString("Update in progress, press stop to halt."));
        QVERIFY(log.has("INFO Update already in progress, wait or press Stop."));
        QVERIFY(!log.text().contains("Sorted mailboxes"));
        QCOMPARE(w.column(colHost), hostsOf(numberedAccounts(3)));
        QCOMPARE(MailAccounts.Count(), 3);
        w.probe().setUpdating(false);
    }

    void shortcuts_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("startTab");
        QTest::addColumn<int>("accountsLeft");
        QTest::addColumn<int>("endTab");

        const int ctrl = Qt::ControlModifier;
        const int ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
        QTest::newRow("Ctrl+Delete removes") << int(Qt::Key_Delete) << ctrl << 0 << 3 << 0;
        QTest::newRow("Ctrl+Minus removes") << int(Qt::Key_Minus) << ctrl << 0 << 3 << 0;
        QTest::newRow("Ctrl+Break removes") << int(Qt::Key_Cancel) << ctrl << 0 << 3 << 0;
        QTest::newRow("keypad minus is no shortcut")
            << int(Qt::Key_Minus) << int(Qt::ControlModifier | Qt::KeypadModifier) << 0 << 4 << 0;
        QTest::newRow("Delete alone") << int(Qt::Key_Delete) << 0 << 0 << 4 << 0;
        QTest::newRow("Ctrl+Shift+Delete") << int(Qt::Key_Delete) << ctrlShift << 0 << 4 << 0;
        QTest::newRow("Ctrl+Alt+Delete")
            << int(Qt::Key_Delete) << int(Qt::ControlModifier | Qt::AltModifier) << 0 << 4 << 0;
        QTest::newRow("Ctrl+Shift+Left on Mailboxes shows Info")
            << int(Qt::Key_Left) << ctrlShift << 0 << 4 << 2;
        QTest::newRow("Ctrl+Shift+Up goes back too") << int(Qt::Key_Up) << ctrlShift << 1 << 4 << 0;
        QTest::newRow("Ctrl+Shift+Down on Info shows Mailboxes")
            << int(Qt::Key_Down) << ctrlShift << 2 << 4 << 0;
        QTest::newRow("Ctrl+Shift+Right on Mailboxes shows Settings")
            << int(Qt::Key_Right) << ctrlShift << 0 << 4 << 1;
        QTest::newRow("Ctrl+Alt+Left changes no tab")
            << int(Qt::Key_Left) << int(Qt::ControlModifier | Qt::AltModifier) << 0 << 4 << 0;
    }
    void shortcuts() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, startTab);
        QFETCH(int, accountsLeft);
        QFETCH(int, endTab);
        QVERIFY(openWith(w, numberedAccounts(4)));
        w.find<QTabWidget>("TabMain")->setCurrentIndex(startTab);
        if (startTab == 0)
            w.grid()->setFocus();
        else
            w.form->setFocus();
        w.key(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(MailAccounts.Count(), accountsLeft);
        QCOMPARE(accountsInFile().size(), accountsLeft);
        QCOMPARE(w.find<QTabWidget>("TabMain")->currentIndex(), endTab);
    }

    void deleteSelectedRows() {
        QVERIFY(openWith(w, numberedAccounts(5)));
        w.click(1);
        w.click(3, Qt::ControlModifier);
        w.click(4, Qt::ControlModifier);
        w.key(Qt::Key_Delete, Qt::ControlModifier);
        const QStringList left{"host0.example", "host2.example"};
        QCOMPARE(w.column(colHost), left);
        QCOMPARE(hostsOf(accountsInFile()), left);
        QCOMPARE(w.grid()->Row(), 0);
        QCOMPARE(w.probe().selectedRows(), QList<int>{0});

        // An emptied multi-selection leaves the current row to the Delete button.
        w.click(1);
        w.click(1, Qt::ControlModifier);
        QVERIFY(w.probe().selectedRows().isEmpty());
        w.find<QToolButton>("btnDrwDelete")->click();
        QCOMPARE(hostsOf(accountsInFile()), QStringList{"host0.example"});
    }

    // X11 repeats a held key as release and press pairs marked auto-repeat.
    void heldCtrlDeleteRemovesOneAccount() {
        QVERIFY(openWith(w, numberedAccounts(4)));
        w.grid()->setFocus();
        auto send = [this](QEvent::Type type, bool autoRepeat) {
            QKeyEvent e(type, Qt::Key_Delete, Qt::ControlModifier, QString(), autoRepeat);
            QApplication::sendEvent(w.grid(), &e);
        };
        send(QEvent::KeyPress, false);
        for (int i = 0; i < 3; ++i) {
            send(QEvent::KeyRelease, true);
            send(QEvent::KeyPress, true);
        }
        send(QEvent::KeyRelease, false);
        QCOMPARE(MailAccounts.Count(), 3);
    }

    // Without an editor (this test makes none) Add still shows the mailboxes and keeps the window.
    void addShowsTheMailboxes() {
        QVERIFY(openWith(w, numberedAccounts(2)));
        w.find<QTabWidget>("TabMain")->setCurrentIndex(1);
        w.form->setFocus();
        w.key(Qt::Key_Insert, Qt::ControlModifier);
        QCOMPARE(w.find<QTabWidget>("TabMain")->currentIndex(), 0);
        QVERIFY(w.form->isVisible());
    }

    void settingsChanges() {
        QVERIFY(openWith(w, numberedAccounts(1)));
        const LogTail log;
        w.find<QTabWidget>("TabMain")->setCurrentIndex(1);
        w.find<QSpinBox>("spnTimeout")->setValue(5);
        QCOMPARE(w.find<QTimer>("tmrRefresh")->interval(), 300000);
        QVERIFY(w.find<QTimer>("tmrRefresh")->isActive());
        QVERIFY(log.has("INFO Timer interval set to 5 minutes (300000 ms), Enabled: True"));
        QCOMPARE(settingsInFile().RefreshInMinutes, 5);

        // Typed digits count once the entry is confirmed; Return then leaves the box.
        w.find<QSpinBox>("spnTreshold")->setFocus();
        w.find<QSpinBox>("spnTreshold")->selectAll();
        QTest::keyClicks(w.find<QSpinBox>("spnTreshold"), "95");
        QCOMPARE(settingsInFile().OccupationThreshold, 80);
        QTest::keyClick(w.find<QSpinBox>("spnTreshold"), Qt::Key_Return);
        QCOMPARE(TheSettings.OccupationThreshold, 95);
        QCOMPARE(settingsInFile().OccupationThreshold, 95);
        QVERIFY(!w.find<QSpinBox>("spnTreshold")->hasFocus());

        w.find<QCheckBox>("swtMinimized")->setChecked(true);
        QVERIFY(settingsInFile().startMinimized);
        w.find<QCheckBox>("swtAutostart")->setChecked(true);
        QVERIFY(settingsInFile().autoStart);
        QCOMPARE(settingsInFile().RefreshInMinutes, 5);
    }

    void closeAndQuit() {
        QVERIFY(openWith(w, numberedAccounts(1)));
        QVERIFY(w.form->close());
        QVERIFY(!w.form->isVisible());

        // With "hide in tray" on a close is refused while the tray cannot take the window; Quit still ends
        // it.
        w.form->show();
        w.platform.tray->hostAvailable = false;
        w.find<QCheckBox>("swtMinimized")->setChecked(true);
        QVERIFY(!w.form->close());
        QVERIFY(w.form->isVisible());
        w.find<QToolButton>("btnExit")->click();
        QVERIFY(!w.form->isVisible());
        QVERIFY(w.probe().forceExit());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
