// The tutorial window: by itself at the first showing of a run unless "Don't show again" was ticked, on
// demand from "start tutorial", its pages and buttons, and the setting saved at each click and every close.
#include "EditorTestSupport.h"
#include "LogTail.h"
#include "TestHome.h"
#include "ui/tutorial/formTutorial.h"

#include <QScopeGuard>
#include <QScreen>
#include <QToolButton>

namespace {

// "PAGE | Previous on/off | NEXT CAPTION | box on/off", the page counted from 1.
QString describe(TfrmTutorial& t) {
    const auto* glyph = findControl<TImageGlyph>(&t, "Glyph1");
    return QStringLiteral("%1 | Previous %2 | %3 | box %4")
        .arg(glyph->ImageIndex() + 1)
        .arg(findControl<QPushButton>(&t, "btnPrevious")->isEnabled() ? "on" : "off")
        .arg(findControl<QPushButton>(&t, "btnNext")->text())
        .arg(findControl<QCheckBox>(&t, "chkDontShowTutorial")->isChecked() ? "on" : "off");
}

// What one showing of the tutorial looked like when it came up.
struct TSight {
    QString title;
    QSize clientSize;
    int offCentre; // from the centre of the screen, in pixels
    Qt::WindowType type;
    QWidget* owner;
    bool ownerVisible;
};

// Works the tutorial each time one comes up as the active modal window: notes its state before each step of
// the script and "closed" at the end (a script that does not close it leaves "left open", and the driver
// closes it). Steps: next, previous, tick (a click on the box), close (the close box), escape. Any other
// modal window is noted as "other: TEXT" and closed. It only records, so a fault cannot hang the test.
class TutorialDriver : public QObject {
public:
    QStringList script;
    std::function<QString(TfrmTutorial&)> state = describe;
    QStringList seen;
    QList<TSight> sights;

    TutorialDriver() {
        FTimer.setInterval(10);
        connect(&FTimer, &QTimer::timeout, this, &TutorialDriver::poll);
        FTimer.start();
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        auto* tutorial = qobject_cast<TfrmTutorial*>(modal);
        if (modal && !tutorial) {
            const auto* box = qobject_cast<QMessageBox*>(modal);
            seen << "other: " + (box ? box->text() : modal->windowTitle());
            modal->close();
            return;
        }
        if (!tutorial || FWorking)
            return;
        FWorking = true;
        QWidget* owner = tutorial->parentWidget();
        sights << TSight{
            tutorial->windowTitle(),
            tutorial->size(),
            (tutorial->frameGeometry().center() - tutorial->screen()->availableGeometry().center())
                .manhattanLength(),
            tutorial->windowType(),
            owner,
            owner && owner->isVisible()};
        for (const QString& step : script) {
            if (!tutorial->isVisible())
                break;
            seen << state(*tutorial);
            act(*tutorial, step);
        }
        if (tutorial->isVisible()) {
            seen << state(*tutorial) << "left open";
            tutorial->close();
        }
        seen << "closed";
        FWorking = false;
    }
    static void act(TfrmTutorial& t, const QString& step) {
        if (step == "next")
            findControl<QPushButton>(&t, "btnNext")->click();
        else if (step == "previous")
            findControl<QPushButton>(&t, "btnPrevious")->click();
        else if (step == "tick")
            findControl<QCheckBox>(&t, "chkDontShowTutorial")->click();
        else if (step == "close")
            t.close();
        else if (step == "escape")
            QTest::keyClick(&t, Qt::Key_Escape);
        else
            qFatal("no step %s", qPrintable(step));
    }

    QTimer FTimer;
    bool FWorking = false;
};

QList<QRgb> pictureColours(int count) {
    QList<QRgb> colours;
    for (int i = 0; i < count; ++i)
        colours << QColor::fromHsv(i * 55, 220, 200).rgb();
    return colours;
}

} // namespace

class TestTutorial : public QObject {
    Q_OBJECT
    TestHome home;
    MainWindowFixture w;
    std::unique_ptr<TutorialDriver> driver;

    // A run of the program with the tutorial left to come by itself, its showings worked by this script.
    bool startRun(const QStringList& script) {
        w.close();
        driver->script = script;
        w.tutorial = true;
        if (!w.open())
            return false;
        // The start-up check has had its turn.
        QCoreApplication::processEvents();
        return true;
    }
    void clickStartTutorial(const QStringList& script) {
        driver->script = script;
        w.find<QPushButton>("btnTutorial")->click();
    }
    static bool savedDontShow() { return fileState().settings.DontShowTutorial; }

private slots:
    void init() { driver = std::make_unique<TutorialDriver>(); }
    void cleanup() {
        w.close();
        w.tutorial = false;
        driver.reset();
        QFile::remove(GetAccountsFilePath());
    }

    // No accounts file: the tutorial comes up over the shown main window, on page 1, and "Start using app" on
    // page 4 closes it and saves.
    void firstRun() {
        const QList<QPixmap> pictures = TfrmTutorial::TutorialPictures();
        QCOMPARE(pictures.size(), 4);
        for (const QPixmap& p : pictures)
            QCOMPARE(p.size(), QSize(836, 470));
        QVERIFY(!QFile::exists(GetAccountsFilePath()));

        QVERIFY(startRun({"next", "next", "next", "next"}));
        QTRY_COMPARE(driver->seen.size(), 5);
        QCOMPARE(driver->seen,
                 (QStringList{"1 | Previous off | Next | box off", "2 | Previous on | Next | box off",
                              "3 | Previous on | Next | box off",
                              "4 | Previous on | Start using app | box off", "closed"}));
        QCOMPARE(driver->sights.size(), 1);
        const TSight& sight = driver->sights.first();
        QCOMPARE(sight.title, QString("Tutorial"));
        QCOMPARE(sight.clientSize, QSize(600, 368));
        QVERIFY2(sight.offCentre <= 1, qPrintable(QString::number(sight.offCentre)));
        QCOMPARE(sight.type, Qt::Tool);
        QCOMPARE(sight.owner, w.form.get());
        QVERIFY(sight.ownerVisible);
        QVERIFY(QFile::exists(GetAccountsFilePath()));
        QVERIFY(!savedDontShow());
        QVERIFY(w.form->isVisible());
    }

    // Pages and buttons for any number of pictures: at most four pages, the last one carrying "Start using
    // app"; the glyph shows the picture of its page.
    void pages_data() {
        QTest::addColumn<int>("pictures");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("seen");
        QTest::newRow("four, back and forth")
            << 4 << QStringList{"next", "previous", "next", "next", "next", "previous", "next", "next"}
            << QStringList{"1 | Previous off | Next | box off | shows 1",
                           "2 | Previous on | Next | box off | shows 2",
                           "1 | Previous off | Next | box off | shows 1",
                           "2 | Previous on | Next | box off | shows 2",
                           "3 | Previous on | Next | box off | shows 3",
                           "4 | Previous on | Start using app | box off | shows 4",
                           "3 | Previous on | Next | box off | shows 3",
                           "4 | Previous on | Start using app | box off | shows 4",
                           "closed"};
        QTest::newRow("six: the first four")
            << 6 << QStringList{"next", "next", "next", "next"}
            << QStringList{"1 | Previous off | Next | box off | shows 1",
                           "2 | Previous on | Next | box off | shows 2",
                           "3 | Previous on | Next | box off | shows 3",
                           "4 | Previous on | Start using app | box off | shows 4", "closed"};
        QTest::newRow("two") << 2 << QStringList{"next", "next"}
                             << QStringList{"1 | Previous off | Next | box off | shows 1",
                                            "2 | Previous on | Start using app | box off | shows 2",
                                            "closed"};
        QTest::newRow("one") << 1 << QStringList{"next"}
                             << QStringList{"1 | Previous off | Start using app | box off | shows 1",
                                            "closed"};
        QTest::newRow("none") << 0 << QStringList{"next"}
                              << QStringList{"1 | Previous off | Start using app | box off | shows nothing",
                                             "closed"};
        QTest::newRow("Escape") << 4 << QStringList{"next", "escape"}
                                << QStringList{"1 | Previous off | Next | box off | shows 1",
                                               "2 | Previous on | Next | box off | shows 2", "closed"};
    }
    void pages() {
        QFETCH(int, pictures);
        QFETCH(QStringList, script);
        QFETCH(QStringList, seen);
        QVERIFY(w.open());
        TheSettings.DontShowTutorial = false;
        const QList<QRgb> colours = pictureColours(pictures);
        QList<QPixmap> images;
        for (const QRgb c : colours) {
            QPixmap p(836, 470);
            p.fill(QColor(c));
            images << p;
        }
        driver->script = script;
        driver->state = [&colours](TfrmTutorial& t) {
            auto* glyph = findControl<TImageGlyph>(&t, "Glyph1");
            const QRgb middle = glyph->grab().toImage().pixel(glyph->rect().center());
            const int shown = int(colours.indexOf(middle));
            return describe(t) + " | shows " + (shown < 0 ? QString("nothing") : QString::number(shown + 1));
        };
        TfrmTutorial tutorial(w.form.get(), images);
        tutorial.exec();
        QCOMPARE(driver->seen, seen);
        // Opened again, it starts at the first page.
        driver->seen.clear();
        driver->script = {"close"};
        tutorial.exec();
        QCOMPARE(driver->seen.first(), seen.first());
    }

    // "Don't show again" ticked and the close box on page 2: the next run starts without the tutorial, and
    // "start tutorial" opens it with the box ticked, bringing back the main window when none is shown; with
    // the box cleared again the tutorial comes back at the next start.
    void dontShowAgain() {
        QVERIFY(startRun({"next", "tick", "close"}));
        QTRY_COMPARE(driver->seen.size(), 4);
        QCOMPARE(driver->seen,
                 (QStringList{"1 | Previous off | Next | box off", "2 | Previous on | Next | box off",
                              "2 | Previous on | Next | box on", "closed"}));
        QVERIFY(savedDontShow());

        QVERIFY(startRun({}));
        QTest::qWait(100);
        QCOMPARE(driver->sights.size(), 1);

        w.form->hide();
        clickStartTutorial({"tick", "close"});
        QCOMPARE(driver->sights.size(), 2);
        QVERIFY(driver->sights[1].ownerVisible);
        QCOMPARE(driver->seen.mid(4), (QStringList{"1 | Previous off | Next | box on",
                                                   "1 | Previous off | Next | box off", "closed"}));
        QVERIFY(!savedDontShow());

        QVERIFY(startRun({"close"}));
        QTRY_COMPARE(driver->sights.size(), 3);
    }

    // Closing the account editor shows the main window again; the tutorial stays away for the rest of the
    // run.
    void editorClosingDoesNotBringItBack() {
        QVERIFY(startRun({"close"}));
        QTRY_COMPARE(driver->sights.size(), 1);
        auto editor = std::make_unique<TForm2>(w.form.get());
        Form2 = editor.get();
        const auto noEditor = qScopeGuard([&] {
            Form2 = nullptr;
            editor.reset();
        });
        const LogTail log;
        for (int i = 0; i < 2; ++i) {
            w.find<QToolButton>("btnDrwAdd")->click();
            QVERIFY(QTest::qWaitForWindowActive(editor.get()));
            findControl<QPushButton>(editor.get(), "btnCancel")->click();
            QVERIFY(QTest::qWaitForWindowActive(w.form.get()));
        }
        QTest::qWait(100);
        QCOMPARE(log.text().count("] FormShow started\r\n"), 2);
        QCOMPARE(driver->sights.size(), 1);
    }

    // The accounts file cannot be written: each save logs its ERROR line, no message box comes, the window
    // goes on working, and the setting in memory follows the box.
    void saveFailure_data() {
        QTest::addColumn<QStringList>("script");
        QTest::newRow("close box") << QStringList{"tick", "next", "close"};
        QTest::newRow("Escape") << QStringList{"tick", "next", "escape"};
        QTest::newRow("Start using app") << QStringList{"tick", "next", "next", "next", "next"};
    }
    void saveFailure() {
        QFETCH(QStringList, script);
        QVERIFY(w.open());
        QVERIFY(QFile::remove(GetAccountsFilePath()) || !QFile::exists(GetAccountsFilePath()));
        QVERIFY(QDir().mkpath(GetAccountsFilePath()));
        const auto removeFolder = qScopeGuard([] { QDir(GetAccountsFilePath()).removeRecursively(); });
        TheSettings.DontShowTutorial = false;
        const LogTail log;
        clickStartTutorial(script);
        QCOMPARE(driver->seen.mid(0, 3),
                 (QStringList{"1 | Previous off | Next | box off", "1 | Previous off | Next | box on",
                              "2 | Previous on | Next | box on"}));
        QCOMPARE(driver->seen.last(), QString("closed"));
        QVERIFY(driver->seen.filter("other").isEmpty());
        QCOMPARE(log.text().count(
                     QRegularExpression("\\[ERROR\\] \\[TID:\\d+\\] Error saving tutorial setting: .+\r\n")),
                 2);
        QVERIFY(TheSettings.DontShowTutorial);
    }
};

QTEST_MAIN(TestTutorial)
#include "tst_tutorial.moc"
