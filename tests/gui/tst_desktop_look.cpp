// The windows on any desktop: warning percentages and icons readable on the light and the dark Fusion palette
// in every state of a row, faces drawn as they are and sharp at scale 2, the empty grid's hint, every control
// named for a screen reader, every command reachable by keyboard, and no text cut with a font twice as large.
// ctest runs it once more at QT_SCALE_FACTOR=2.
#include "DarkPalette.h"
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "ui/common/Contrast.h"
#include "ui/history/HistoryWindow.h"
#include "ui/tutorial/formTutorial.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QChartView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

Q_DECLARE_METATYPE(QPalette)

namespace {

QPalette lightFusionPalette() {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// The most opaque pixel's colour of an icon: its stroke.
QColor strokeColour(const QImage& image) {
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > best.alpha())
                best = c;
    return best;
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// The controls of a window that a screen reader would announce without a name: interactive roles and
// focusable widgets whose accessible name has no letter or digit ("●" names nothing). Hidden parts are
// skipped; table cells are not controls (a blank cell is blank).
QStringList unnamedControls(QWidget* window) {
    static const QSet<QAccessible::Role> controls = {
        QAccessible::PushButton,  QAccessible::CheckBox, QAccessible::RadioButton,
        QAccessible::ComboBox,    QAccessible::SpinBox,  QAccessible::EditableText,
        QAccessible::Table,       QAccessible::List,     QAccessible::PageTabList,
        QAccessible::PageTab,     QAccessible::Slider,   QAccessible::ProgressBar,
        QAccessible::Graphic,     QAccessible::Chart,    QAccessible::ButtonMenu,
        QAccessible::ColumnHeader};
    static const QRegularExpression word(QStringLiteral("\\w"));
    QStringList unnamed;
    std::function<void(QAccessibleInterface*, const QString&)> walk = [&](QAccessibleInterface* iface,
                                                                          const QString& path) {
        if (!iface || !iface->isValid() || iface->state().invisible)
            return;
        const QString where = path + '/' + (iface->object() ? iface->object()->objectName() : QString()) +
                              '(' + QString::number(int(iface->role()), 16) + ')';
        const auto* widget = qobject_cast<const QWidget*>(iface->object());
        const bool control =
            iface->role() != QAccessible::Cell &&
            (controls.contains(iface->role()) || (widget && widget->focusPolicy() != Qt::NoFocus));
        if (control && !iface->text(QAccessible::Name).contains(word))
            unnamed << where + " \"" + iface->text(QAccessible::Name) + '"';
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i), where);
    };
    walk(QAccessible::queryAccessibleInterface(window), QString());
    return unnamed;
}

// Visible labels, buttons and fields narrower or lower than their text needs, or reaching out of the window.
QStringList cutControls(QWidget* window) {
    QStringList cut;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->window() != window)
            continue;
        const auto* label = qobject_cast<QLabel*>(w);
        const auto* button = qobject_cast<QAbstractButton*>(w);
        const bool text = (label && !label->text().isEmpty()) || (button && !button->text().isEmpty()) ||
                          qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                          qobject_cast<QComboBox*>(w);
        if (!text || (w->parentWidget() && qobject_cast<QAbstractSpinBox*>(w->parentWidget())))
            continue;
        QSize need = w->minimumSizeHint().expandedTo(label && !label->wordWrap() ? w->sizeHint() : QSize());
        if (button)
            need = need.expandedTo(w->sizeHint());
        const QRect inWindow(w->mapTo(window, QPoint()), w->size());
        if (w->width() < need.width() || w->height() < need.height() || !window->rect().contains(inWindow))
            cut << QStringLiteral("%1 %2: %3x%4 of %5x%6")
                       .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(need.width())
                       .arg(need.height());
    }
    return cut;
}

TMailAccount account(const QString& host, const QString& user, qint32 usedKB, qint32 maxKB) {
    TMailAccount a = makeAccount(host, user, usedKB, maxKB);
    a.Port = 1; // nothing answers: a check ends at once
    a.SSL_Required = false;
    a.Timeout_Seconds = 2;
    return a;
}

// Yellow, red, green, red: rows 0 and 1 warn.
QList<TMailAccount> accounts() {
    return {account("mail.example.net", "office@example.net", 8912896, 10485760),
            account("imap.example.com", "bruno@example.com", 14155776, 15728640),
            account("imap.example.org", "anna@example.org", 1843200, 5242880),
            account("mx.example.org", "shop@example.org", 960, 1000)};
}

} // namespace

class TestDesktopLook : public QObject {
    Q_OBJECT
    TestHome home;
    EditorFixture w;

    void applyPalette(const QPalette& palette) { QApplication::setPalette(palette); }

private slots:
    void cleanup() {
        w.close();
        QApplication::setPalette(lightFusionPalette());
    }

    // Yellow and red percentages keep their colours' meaning and read at 4.5:1 at least on every background
    // a row can have, on both palettes; the figures are printed (designed colour / colour shown).
    void warningContrast_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::newRow("light Fusion") << lightFusionPalette();
        QTest::newRow("dark Fusion") << DarkFusionPalette();
    }
    void warningContrast() {
        QFETCH(QPalette, palette);
        QVERIFY(openWith(w.main, accounts()));
        applyPalette(palette);
        TMailboxGrid* grid = w.main.grid();
        const auto* delegate = w.main.delegate();
        struct State {
            const char* name;
            QStyle::State state;
            bool alternate;
            bool multiSelected;
        };
        const QStyle::State on = QStyle::State_Enabled | QStyle::State_Active;
        const State states[] = {
            {"row", on, false, false},
            {"alternate row", on, true, false},
            {"selected", on | QStyle::State_Selected | QStyle::State_HasFocus, false, false},
            {"selected, window inactive", QStyle::State_Enabled | QStyle::State_Selected, false, false},
            {"multi-selected", on, false, true},
            {"multi-selected alternate", on, true, true},
            {"grid disabled (refresh)", QStyle::State_Active, false, false},
        };
        for (int row : {0, 1}) {
            const QModelIndex index = grid->Model()->index(row, colPercent);
            for (const State& s : states) {
                // The other warning row is current; this one is in the multi-selection or not.
                MainWindowProbe probe = w.main.probe();
                w.main.click(1 - row);
                if (s.multiSelected) {
                    w.main.click(row, Qt::ControlModifier);
                    w.main.click(1 - row, Qt::ControlModifier);
                    w.main.click(1 - row, Qt::ControlModifier);
                }
                QCOMPARE(probe.selectedRows().contains(row), s.multiSelected);
                QStyleOptionViewItem option;
                option.palette = palette;
                option.state = s.state;
                if (s.alternate)
                    option.features |= QStyleOptionViewItem::Alternate;
                const auto look = delegate->Look(index, option);
                QCOMPARE(look.warning.rgba(), row == 0 ? 0xFFB8860Bu : 0xFFC62828u);
                const double designed = ContrastRatio(
                    look.warning,
                    look.badge.isValid() ? QColor(option.palette.color(QPalette::Highlight)) : look.backdrop);
                const double shown = ContrastRatio(look.text, look.backdrop);
                qInfo("%s, %s, %s: designed %.2f, shown %.2f%s", QTest::currentDataTag(), s.name,
                      row == 0 ? "yellow" : "red", designed, shown, look.badge.isValid() ? " (badge)" : "");
                QVERIFY2(shown >= kTextContrast, s.name);
            }
        }
        // What is painted is what the look says: the selected row's cell holds its text and backdrop colours.
        w.main.click(1);
        w.main.click(0, Qt::ControlModifier);
        QStyleOptionViewItem option;
        option.palette = grid->palette();
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        for (int row : {0, 1}) {
            QStyleOptionViewItem rowOption = option;
            if (row == grid->Row())
                rowOption.state |= QStyle::State_Selected;
            if (!w.main.form->isActiveWindow())
                rowOption.state &= ~QStyle::State_Active;
            if (row % 2 == 1)
                rowOption.features |= QStyleOptionViewItem::Alternate;
            const auto look = delegate->Look(grid->Model()->index(row, colPercent), rowOption);
            const QImage cell = grid->viewport()
                                    ->grab(grid->visualRect(grid->Model()->index(row, colPercent)))
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
            bool text = false;
            bool backdrop = false;
            for (int y = 0; y < cell.height(); ++y)
                for (int x = 0; x < cell.width(); ++x) {
                    text = text || near(cell.pixelColor(x, y), look.text);
                    backdrop = backdrop || near(cell.pixelColor(x, y), look.backdrop);
                }
            QVERIFY2(text && backdrop, qPrintable(QString("row %1").arg(row)));
        }
    }

    // A selected row's face is the same picture as an unselected one's; on a screen of two pixels per point
    // (the run at scale 2) it is drawn from the SVG at that density, not enlarged from a small picture.
    void facesAsTheyAre() {
        QVERIFY(openWith(w.main, {account("a.example", "a", 80, 100), account("b.example", "b", 81, 100)}));
        TMailboxGrid* grid = w.main.grid();
        w.main.click(0);
        const QModelIndex selected = grid->Model()->index(0, colGlyph);
        const QModelIndex plain = grid->Model()->index(1, colGlyph);
        QCOMPARE(TSmileyImages::StateText(grid->Cells(colGlyph, 0).toInt()), QString("warning"));
        // The screen's own density: 2 in the run at QT_SCALE_FACTOR=2.
        const qreal density = grid->devicePixelRatioF();
        for (qreal scale : QSet<qreal>{1.0, density}) {
            QPixmap shot(grid->viewport()->size() * scale);
            shot.setDevicePixelRatio(scale);
            shot.fill(Qt::white);
            grid->viewport()->render(&shot);
            const QImage image = shot.toImage();
            auto face = [&](const QModelIndex& index) {
                QRect box(QPoint(), QSize(36, 36));
                box.moveCenter(grid->visualRect(index).center());
                // The middle of the face, where the picture is opaque.
                const int inset = int(8 * scale);
                return image.copy(
                    QRect(box.topLeft() * scale, box.size() * scale).adjusted(inset, inset, -inset, -inset));
            };
            QCOMPARE(face(selected), face(plain));
            if (scale == 2.0) {
                QImage direct(72, 72, QImage::Format_ARGB32_Premultiplied);
                direct.fill(Qt::transparent);
                QPainter painter(&direct);
                QSvgRenderer(QStringLiteral(":/faces/smile_yellow.svg")).render(&painter);
                painter.end();
                const QImage drawn = face(plain);
                const QImage expected = direct.copy(16, 16, 40, 40);
                int worst = 0;
                for (int y = 0; y < expected.height(); ++y)
                    for (int x = 0; x < expected.width(); ++x)
                        if (qAlpha(expected.pixel(x, y)) == 255)
                            worst = std::max(
                                worst, std::abs(qGray(expected.pixel(x, y)) - qGray(drawn.pixel(x, y))));
                QVERIFY2(worst <= 8, qPrintable(QString("largest difference %1").arg(worst)));
            }
        }
    }

    // The grey icons (the drawer's menu, the editor's eye) keep their designed grey on the light palette and
    // turn to a grey that reads on the dark one.
    void iconsFollowThePalette_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<bool>("designedGrey");
        QTest::newRow("light Fusion") << lightFusionPalette() << true;
        QTest::newRow("dark Fusion") << DarkFusionPalette() << false;
    }
    void iconsFollowThePalette() {
        QFETCH(QPalette, palette);
        QFETCH(bool, designedGrey);
        QVERIFY(w.open());
        applyPalette(palette);
        QVERIFY(w.edit(-1));
        auto* hamburger = w.main.find<QToolButton>("btnHamburger");
        const qreal scale = w.editor->devicePixelRatioF();
        const QPixmap menu = hamburger->icon().pixmap(QSize(20, 20), scale);
        QCOMPARE(menu.size(), QSize(20, 20) * scale);
        const QPixmap eye = w.find<QLabel>("imgTogglePassword")->pixmap();
        QCOMPARE(eye.deviceIndependentSize(), QSizeF(18, 18));
        QCOMPARE(eye.devicePixelRatio(), scale);
        const QColor button = palette.color(QPalette::Button);
        for (const QPixmap& icon : {menu, eye}) {
            const QColor stroke = strokeColour(icon.toImage());
            QCOMPARE(near(stroke, QColor(0x5A, 0x5A, 0x5A)), designedGrey);
            QVERIFY2(ContrastRatio(stroke, button) >= kTextContrast, qPrintable(stroke.name()));
        }
    }

    // The empty grid says how to add a mailbox, to the eye and to a screen reader, until it has a row.
    void emptyGridHint() {
        QVERIFY(openWith(w.main, {}));
        TMailboxGrid* grid = w.main.grid();
        const QString hint =
            QString::fromUtf8("No mailboxes yet \u2014 press Ctrl+Insert or \" Add\" to add one");
        QCOMPARE(grid->EmptyHint(), hint);
        QCOMPARE(grid->accessibleDescription(), hint);
        auto inked = [grid] {
            const QImage image = grid->viewport()->grab().toImage();
            const QColor base = grid->palette().color(QPalette::Base);
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += near(image.pixelColor(x, y), base) ? 0 : 1;
            return count;
        };
        QVERIFY(inked() > 50);
        MailAccounts.Add(account("a.example", "a", 1, 100));
        w.main.probe().fillMailboxGrid();
        QVERIFY(grid->EmptyHint().isEmpty());
        QVERIFY(grid->accessibleDescription().isEmpty());
        MailAccounts.Clear();
        w.main.probe().fillMailboxGrid();
        QCOMPARE(grid->EmptyHint(), hint);
    }

    // Every control of every window has a name a screen reader can say; the grid's rows read as "host, user,
    // percent, used of limit", its faces as their state, the status line as its text, the chart in words.
    void accessibleNames() {
        QVERIFY(openWith(w.main, accounts()));
        w.editor = std::make_unique<TForm2>(w.main.form.get(), w.main.form->ShellOpener());
        Form2 = w.editor.get();
        TForm1* form = w.main.form.get();
        auto* tabs = w.main.find<QTabWidget>("TabMain");
        for (const char* drawer : {"open", "closed"}) {
            w.main.find<QToolButton>("btnHamburger")->click();
            for (int tab = 0; tab < 3; ++tab) {
                tabs->setCurrentIndex(tab);
                QVERIFY2(unnamedControls(form).isEmpty(),
                         qPrintable(QString("drawer %1, tab %2: ").arg(drawer).arg(tab) +
                                    unnamedControls(form).join(", ")));
            }
        }
        tabs->setCurrentIndex(0);
        QCOMPARE(w.main.find<QWidget>("lblStatus")->accessibleName(), QString("Ready"));
        QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(w.main.grid());
        QVERIFY(grid && grid->tableInterface());
        QCOMPARE(grid->text(QAccessible::Name), QString("Mailboxes"));
        QCOMPARE(grid->tableInterface()->cellAt(0, colHost)->text(QAccessible::Description),
                 QString("mail.example.net, office@example.net, 85%, 8.50 GB of 10.00 GB"));
        QCOMPARE(grid->tableInterface()->cellAt(2, colGlyph)->text(QAccessible::Name), QString("OK"));
        QCOMPARE(grid->tableInterface()->cellAt(0, colGlyph)->text(QAccessible::Name), QString("warning"));
        QCOMPARE(grid->tableInterface()->cellAt(1, colGlyph)->text(QAccessible::Name), QString("critical"));
        const QString interval = QAccessible::queryAccessibleInterface(w.main.find<QWidget>("spnTimeout"))
                                     ->text(QAccessible::Name);
        QCOMPARE(interval, QString("refresh interval in minutes"));
        QCOMPARE(QAccessible::queryAccessibleInterface(w.main.find<QWidget>("spnTreshold"))
                     ->text(QAccessible::Name),
                 QString("occupation (%) treshold for alert"));

        QVERIFY(w.edit(0));
        QVERIFY2(unnamedControls(w.editor.get()).isEmpty(),
                 qPrintable(unnamedControls(w.editor.get()).join(", ")));
        QCOMPARE(w.button("btnTogglePassword")->accessibleName(), QString("Show password"));
        w.button("btnCancel")->click();

        THistoryWindow history(MailAccounts.Get(0));
        history.show();
        QVERIFY(QTest::qWaitForWindowExposed(&history));
        QVERIFY2(unnamedControls(&history).isEmpty(), qPrintable(unnamedControls(&history).join(", ")));
        QVERIFY(!findControl<QChartView>(&history, "chtHistory")->accessibleDescription().isEmpty());

        TfrmTutorial tutorial(form);
        tutorial.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tutorial));
        QVERIFY2(unnamedControls(&tutorial).isEmpty(), qPrintable(unnamedControls(&tutorial).join(", ")));
        auto* glyph = findControl<QWidget>(&tutorial, "Glyph1");
        QCOMPARE(glyph->accessibleName(), QString("Page 1 of 4"));
        QCOMPARE(glyph->accessibleDescription(), TfrmTutorial::TutorialCaptions().first());
    }

    // Tab and Shift+Tab move between controls (from the drawer into the grid and out again), Return presses
    // buttons and checks a row, and the multi-selection and the sorting have their keys.
    void keyboardPaths() {
        QVERIFY(openWith(w.main, accounts()));
        TForm1* form = w.main.form.get();
        TMailboxGrid* grid = w.main.grid();
        auto tab = [](Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            return QApplication::focusWidget();
        };
        w.main.find<QToolButton>("btnExit")->setFocus();
        QCOMPARE(tab(), grid);
        QVERIFY(tab() != grid);
        grid->setFocus();
        QCOMPARE(tab(Qt::ShiftModifier), w.main.find<QWidget>("btnExit"));

        // Return on a drawer button.
        auto* settings = w.main.find<QToolButton>("btnDrwSettings");
        settings->setFocus();
        QTest::keyClick(settings, Qt::Key_Return);
        QCOMPARE(w.main.find<QTabWidget>("TabMain")->currentWidget(), w.main.find<QWidget>("tabSettings"));
        w.main.find<QToolButton>("btnDrwMailboxes")->click();

        // The multi-selection by keyboard.
        MainWindowProbe probe = w.main.probe();
        w.main.click(0);
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(probe.selectedRows(), (QList<int>{0, 1, 2}));
        QCOMPARE(grid->Row(), 2);
        QTest::keyClick(grid, Qt::Key_Down, Qt::ControlModifier);
        QCOMPARE(grid->Row(), 3);
        QCOMPARE(probe.selectedRows(), (QList<int>{0, 1, 2}));
        QTest::keyClick(grid, Qt::Key_Space, Qt::ControlModifier);
        QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(grid, Qt::Key_Space, Qt::ControlModifier);
        QCOMPARE(probe.selectedRows(), (QList<int>{1, 2, 3}));
        QTest::keyClick(grid, Qt::Key_Down);
        QCOMPARE(probe.selectedRows(), QList<int>{1});

        // Sorting from the row's context menu, opened with the menu key and with Shift+F10.
        const LogTail log;
        auto sortByHostFromTheMenu = [this] {
            QTimer::singleShot(0, this, [] {
                (void)QTest::qWaitFor(
                    [] {
                        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                        if (!menu)
                            return false;
                        if (auto* sortBy = menu->findChild<QMenu*>("mnuSort"))
                            if (QAction* host = sortBy->findChild<QAction*>("mnuSort2"))
                                host->trigger();
                        menu->close();
                        return true;
                    },
                    5000);
            });
        };
        sortByHostFromTheMenu();
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), grid->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(grid, &menuKey);
        QVERIFY(log.has("INFO Sorted mailboxes by \"Host\" descending"));
        sortByHostFromTheMenu();
        QTest::keyClick(grid, Qt::Key_F10, Qt::ShiftModifier);
        QVERIFY(log.has("INFO Sorted mailboxes by \"Host\" ascending"));

        // Return checks the current row's account.
        w.main.click(0);
        QTest::keyClick(grid, Qt::Key_Return);
        QVERIFY(probe.updating());
        QTRY_VERIFY_WITH_TIMEOUT(!probe.updating(), 30000);
        QVERIFY(log.has("INFO Starting quota update for 1 accounts..."));

        // Return on "start tutorial" brings the tutorial; Return on "Next" turns its page.
        w.main.find<QToolButton>("btnDrwInfo")->click();
        auto* start = w.main.find<QPushButton>("btnTutorial");
        start->setFocus();
        QString page;
        QTimer::singleShot(0, this, [&page] {
            (void)QTest::qWaitFor(
                [&page] {
                    auto* tutorial = qobject_cast<TfrmTutorial*>(QApplication::activeModalWidget());
                    if (!tutorial)
                        return false;
                    auto* next = findControl<QPushButton>(tutorial, "btnNext");
                    next->setFocus();
                    QTest::keyClick(next, Qt::Key_Return);
                    page = findControl<QWidget>(tutorial, "Glyph1")->accessibleName();
                    tutorial->close();
                    return true;
                },
                5000);
        });
        QTest::keyClick(start, Qt::Key_Return);
        QCOMPARE(page, QString("Page 2 of 4"));
        Q_UNUSED(form);
    }

    // In the editor the eye button takes the focus after the password and Return presses it; Return on
    // "Help" and "OK" does what a click does. The history window closes with Escape and with Ctrl+W.
    void keyboardInTheEditorAndHistory() {
        QVERIFY(openWith(w.main, accounts()));
        w.editor = std::make_unique<TForm2>(w.main.form.get(), w.main.form->ShellOpener());
        Form2 = w.editor.get();
        QVERIFY(w.edit(0));
        w.lineEdit("edtPassword")->setFocus();
        QTest::keyClick(w.lineEdit("edtPassword"), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.button("btnTogglePassword"));
        {
            ModalAnswerer answers; // the protection password asked for, and cancelled
            QTest::keyClick(w.button("btnTogglePassword"), Qt::Key_Return);
            QCOMPARE(answers.seen.size(), 1);
            QVERIFY(answers.seen.first().startsWith("input: Protect passwords"));
        }
        {
            ModalAnswerer answers;
            w.button("btnHelp")->setFocus();
            QTest::keyClick(w.button("btnHelp"), Qt::Key_Return);
            QCOMPARE(answers.seen.size(), 1);
            QVERIFY(answers.seen.first().startsWith("box: Authentication methods:"));
        }
        w.lineEdit("edtHost")->setText("changed.example");
        w.button("btnOK")->setFocus();
        QTest::keyClick(w.button("btnOK"), Qt::Key_Return);
        QVERIFY(!w.editor->isVisible());
        QCOMPARE(MailAccounts.Get(0).Host, QString("changed.example"));

        for (const QKeyCombination keys :
             {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
            auto* history = new THistoryWindow(MailAccounts.Get(0));
            QPointer<THistoryWindow> alive = history;
            history->show();
            QVERIFY(QTest::qWaitForWindowActive(history));
            QTest::keyClick(history, keys.key(), keys.keyboardModifiers());
            QTRY_VERIFY(!alive); // closed, and so deleted
        }
    }

    // A font twice as large (what 192 dpi without scaling gives): no label, button or field of the main
    // window (drawer open, every tab), the editor, the history window or the tutorial is cut.
    void nothingCutWithALargerFont() {
        const QFont normal = QApplication::font();
        const auto restore = qScopeGuard([normal] { QApplication::setFont(normal); });
        QFont large = normal;
        large.setPointSizeF(normal.pointSizeF() * 2);
        QApplication::setFont(large);
        QVERIFY(openWith(w.main, accounts()));
        TForm1* form = w.main.form.get();
        w.main.find<QToolButton>("btnHamburger")->click();
        auto* tabs = w.main.find<QTabWidget>("TabMain");
        for (int tab = 0; tab < 3; ++tab) {
            tabs->setCurrentIndex(tab);
            QVERIFY2(cutControls(form).isEmpty(), qPrintable(cutControls(form).join(", ")));
        }
        w.editor = std::make_unique<TForm2>(form, form->ShellOpener());
        Form2 = w.editor.get();
        QVERIFY(w.edit(0));
        QVERIFY2(cutControls(w.editor.get()).isEmpty(), qPrintable(cutControls(w.editor.get()).join(", ")));
        w.button("btnCancel")->click();
        THistoryWindow history(MailAccounts.Get(0));
        history.show();
        QVERIFY(QTest::qWaitForWindowExposed(&history));
        QVERIFY2(cutControls(&history).isEmpty(), qPrintable(cutControls(&history).join(", ")));
        TfrmTutorial tutorial(form);
        tutorial.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tutorial));
        QVERIFY2(cutControls(&tutorial).isEmpty(), qPrintable(cutControls(&tutorial).join(", ")));
    }
};

QTEST_MAIN(TestDesktopLook)
#include "tst_desktop_look.moc"
