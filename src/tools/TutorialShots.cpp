// qiv2-shots OUTDIR: the desktop program on demo accounts, photographed window by window for the tutorial
// pictures and the README (scripts/tutorial-pictures runs it on Xvfb with a window manager). It writes
// grid.png, editor.png, settings.png, tray.png, info.png, tutorial.png, history.png and tooltip.png into
// OUTDIR, and the tutorial's captions, one a line, into captions.txt; then it ends the program. With
// QIV2_SHOTS_PALETTE=dark the windows are in the dark palette a desktop in a dark theme gives; at
// QT_SCALE_FACTOR=2 the pictures have twice the pixels.
// It works in HOME as given: run it only with a HOME of its own.
#include "DarkPalette.h"
#include "app/App.h"
#include "config/Configuration.h"
#include "history/HistoryStore.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "model/MailboxColumns.h"
#include "storage/AccountsFile.h"
#include "ui/main/MailboxGrid.h"
#include "ui/main/Main.h"
#include "ui/tutorial/formTutorial.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <cstdio>

namespace {

QString OutDir;

void writeDemoAccounts() {
    struct Demo {
        const char* host;
        const char* user;
        qint32 usedKB;
        qint32 maxKB;
    };
    // Made-up hosts and users; the sizes are what the grid showed after the last check.
    const Demo demos[] = {{"imap.example.org", "anna@example.org", 1843200, 5242880},
                          {"mail.example.net", "office@example.net", 8912896, 10485760},
                          {"imap.example.com", "bruno@example.com", 14155776, 15728640},
                          {"mx.example.org", "shop@example.org", 262144, 2097152}};
    // Made-up clients, so that the editor shows its sign-in buttons as a configured program does.
    QFile config(GetConfigFilePath());
    if (!config.open(QIODevice::WriteOnly) ||
        config.write("[OAuth2]\nGoogleClientId=demo\nGoogleClientSecret=demo\nYahooClientId=demo\n"
                     "YahooClientSecret=demo\nMicrosoftClientId=demo\n") < 0)
        qFatal("qiv2-shots: cannot write %s", qPrintable(config.fileName()));
    config.close();
    MailAccounts.Clear();
    for (const Demo& d : demos) {
        TMailAccount a;
        a.Host = QString::fromLatin1(d.host);
        a.User = QString::fromLatin1(d.user);
        a.Password = QStringLiteral("not-a-real-password");
        a.Webmail = "https://" + a.Host;
        a.KBUsed = d.usedKB;
        a.KBMax = d.maxKB;
        MailAccounts.Add(a);
    }
    // 90 days of made-up readings of the second account, a check every hour, growing towards its limit
    // with a clean-up on the way; its last check brought a server alert.
    THistoryStore history;
    const TMailAccount second = MailAccounts.Get(1);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int h = 90 * 24; h >= 0; --h) {
        const int day = 90 - h / 24;
        THistoryReading r;
        r.TimeMs = now - h * kMsPerHour - 60'000;
        r.UsedKB = (day < 40 ? 6000000 + day * 60000 : 5200000 + (day - 40) * 74000) + (h * 7919) % 20000;
        r.LimitKB = second.KBMax;
        r.Ok = h % 97 != 5;
        if (!r.Ok) {
            r.UsedKB = r.LimitKB = 0;
            r.Error = "ERROR connecting to " + second.Host + ": Connection refused";
        }
        if (h == 0)
            r.Alert = QStringLiteral("Your mailbox is almost full: please delete old messages");
        history.Append(THistoryIdentity::Of(second), r);
    }
    TheSettings = {};
    // The tutorial is photographed on demand, not at the start.
    TheSettings.DontShowTutorial = true;
    SaveAccountsToFile(GetAccountsFilePath());
    MailAccounts.Clear();
}

// Lets the window manager and the program draw.
void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A part of the screen as it is now, window frames included.
void shoot(const QRect& area, const char* name) {
    const QString path = OutDir + '/' + QLatin1String(name);
    if (!QGuiApplication::primaryScreen()
             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
             .save(path))
        std::fprintf(stderr, "qiv2-shots: cannot write %s\n", qPrintable(path));
}

template <typename T> T* control(QWidget* window, const char* name) {
    T* found = window->findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("qiv2-shots: no %s", name);
    return found;
}

void click(QWidget* window, const char* name) {
    control<QAbstractButton>(window, name)->click();
    pause(700);
}

void photograph(TForm1& form) {
    // The second account current and the third one with it in the multi-selection: every look of a row.
    auto* grid = control<TMailboxGrid>(&form, "Lista");
    emit grid->CellClick(colHost, 1);
    emit grid->RowToggled(2);
    grid->setFocus();
    pause(1500);
    shoot(form.frameGeometry(), "grid.png");

    grid->setCurrentIndex(grid->model()->index(1, colHost));
    click(&form, "btnDrwEdit");
    QWidget* editor = QApplication::activeWindow();
    if (editor && editor != &form) {
        shoot(editor->frameGeometry(), "editor.png");
        click(editor, "btnCancel");
    }

    click(&form, "btnDrwSettings");
    shoot(form.frameGeometry(), "settings.png");

    // The tray icon's menu, where a panel at the bottom right would open it.
    click(&form, "btnDrwMailboxes");
    auto* menu = control<QMenu>(&form, "PopupMenu1");
    const QRect frame = form.frameGeometry();
    menu->popup(frame.bottomRight() - QPoint(menu->sizeHint().width() + 40, menu->sizeHint().height() + 30));
    pause(700);
    shoot(frame.united(menu->geometry()), "tray.png");
    menu->hide();

    click(&form, "btnDrwInfo");
    shoot(form.frameGeometry(), "info.png");

    // The second account's tooltip, where the pointer would rest on its row, and its history window.
    click(&form, "btnDrwMailboxes");
    grid->setCurrentIndex(grid->model()->index(1, colHost));
    const QModelIndex cell = grid->model()->index(1, colUser);
    QToolTip::showText(grid->viewport()->mapToGlobal(grid->visualRect(cell).center()),
                       cell.data(Qt::ToolTipRole).toString(), grid->viewport());
    pause(900);
    QRect tipArea = form.frameGeometry();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            tipArea = tipArea.united(w->geometry());
    shoot(tipArea, "tooltip.png");
    QToolTip::hideText();
    click(&form, "btnDrwHistory");
    if (QWidget* historyWindow = QApplication::activeWindow(); historyWindow && historyWindow != &form) {
        pause(800);
        shoot(historyWindow->frameGeometry(), "history.png");
        historyWindow->close();
    }

    // "start tutorial" runs the window modally: it is photographed and closed from a timer, once it is up.
    // Its box shows the setting: clear, as on a first start.
    TheSettings.DontShowTutorial = false;
    auto* waitForTutorial = new QTimer(&form);
    waitForTutorial->setInterval(100);
    QObject::connect(waitForTutorial, &QTimer::timeout, &form, [waitForTutorial] {
        QWidget* tutorial = QApplication::activeModalWidget();
        if (!tutorial || !tutorial->isVisible())
            return;
        waitForTutorial->stop();
        pause(800);
        shoot(tutorial->frameGeometry(), "tutorial.png");
        tutorial->close();
    });
    waitForTutorial->start();
    control<QAbstractButton>(&form, "btnTutorial")->click();
    form.close();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: qiv2-shots OUTDIR\n", stderr);
        return 2;
    }
    OutDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QFile captions(OutDir + "/captions.txt");
    if (!QDir().mkpath(OutDir) || !captions.open(QIODevice::WriteOnly | QIODevice::Text))
        qFatal("qiv2-shots: cannot write %s", qPrintable(captions.fileName()));
    captions.write(TfrmTutorial::TutorialCaptions().join('\n').toUtf8() + '\n');
    captions.close();
    writeDemoAccounts();
    TAppHooks hooks;
    hooks.MainWindowCreated = [](TForm1& form) {
        if (qgetenv("QIV2_SHOTS_PALETTE") == "dark")
            QApplication::setPalette(DarkFusionPalette());
        QTimer::singleShot(0, &form, [&form] { photograph(form); });
    };
    return RunQiv2(argc, argv, hooks);
}
