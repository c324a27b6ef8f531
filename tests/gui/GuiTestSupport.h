#pragma once

#include "FakePlatform.h"
#include "TestFiles.h"
#include "WindowProbes.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "ui/main/MailboxGrid.h"
#include "ui/main/Main.h"

#include <QHeaderView>
#include <QtTest>
#include <memory>

inline TMailAccount makeAccount(const QString& host, const QString& user, qint32 kbUsed = 0,
                                qint32 kbMax = 0) {
    TMailAccount a;
    a.Host = host;
    a.User = user;
    a.Password = user + "-Secret1";
    a.KBUsed = kbUsed;
    a.KBMax = kbMax;
    return a;
}

// Writes the program's accounts file with these accounts and settings, as of a user who has seen the
// tutorial (its start-up showing would stand in front of the window under test); memory is left empty, as
// at start.
inline void writeAccountsFile(const QList<TMailAccount>& accounts, TConfigData settings = {}) {
    settings.DontShowTutorial = true;
    TheSettings = settings;
    MailAccounts.Clear();
    for (const TMailAccount& a : accounts)
        MailAccounts.Add(a);
    SaveAccountsToFile(GetAccountsFilePath());
    MailAccounts.Clear();
    TheSettings = {};
}

// What the accounts file holds now; memory is left as it was.
struct FileState {
    TConfigData settings;
    QList<TMailAccount> accounts;
};
inline FileState fileState() {
    const TConfigData keepSettings = TheSettings;
    const QList<TMailAccount> keepAccounts = MailAccounts.Items();
    LoadAccountsFromFile(GetAccountsFilePath());
    const FileState inFile{TheSettings, MailAccounts.Items()};
    MailAccounts.Clear();
    for (const TMailAccount& a : keepAccounts)
        MailAccounts.Add(a);
    TheSettings = keepSettings;
    return inFile;
}
inline QList<TMailAccount> accountsInFile() {
    return fileState().accounts;
}

// The main window as the program opens it, on fake platform services, shown and active.
struct MainWindowFixture {
    TFakePlatform platform;
    std::unique_ptr<TForm1> form;
    // Off: the start-up tutorial is kept away, as if "Don't show again" had been ticked before this run (for
    // a start without an accounts file or with one the test wrote itself).
    bool tutorial = false;

    bool open() { return open(platform.services()); }
    bool open(TPlatformServices services) {
        form = std::make_unique<TForm1>(std::move(services));
        if (!tutorial)
            TheSettings.DontShowTutorial = true;
        form->show();
        // A tutorial that came up and went leaves the activation with no window here.
        return tutorial ? QTest::qWaitForWindowExposed(form.get()) : QTest::qWaitForWindowActive(form.get());
    }
    // Runs FormDestroy (stop, save, free) like the end of the program.
    void close() { form.reset(); }

    // A control of the window by its design name.
    template <typename T = QWidget> T* find(const char* name) const {
        return findControl<T>(form.get(), name);
    }
    TMailboxGrid* grid() const { return find<TMailboxGrid>("Lista"); }
    const TMailboxGridDelegate* delegate() const {
        return qobject_cast<const TMailboxGridDelegate*>(grid()->itemDelegate());
    }
    MainWindowProbe probe() const { return MainWindowProbe(*form); }
    // A grid cell's drawing state as the grid gives it, selected (the current row) or not.
    QStyleOptionViewItem cellOption(bool selected) const {
        QStyleOptionViewItem option;
        option.palette = grid()->palette();
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        if (selected)
            option.state |= QStyle::State_Selected;
        return option;
    }

    QPoint cellCenter(int row, int column = colHost) const {
        return grid()->visualRect(grid()->Model()->index(row, column)).center();
    }
    void click(int row, Qt::KeyboardModifiers modifiers = {}) const {
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, modifiers, cellCenter(row));
    }
    void doubleClick(int row) const {
        click(row);
        QTest::mouseDClick(grid()->viewport(), Qt::LeftButton, {}, cellCenter(row));
    }
    void clickHeader(int column) const {
        QHeaderView* header = grid()->horizontalHeader();
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    // A key pressed and released where the focus is, as a user types it.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) const {
        QWidget* focus = QApplication::focusWidget();
        QWidget* target = focus && focus->window() == form.get() ? focus : form.get();
        // sendKeyEvent, unlike keyClick, takes keys without a character too (Key_Cancel).
        QTest::sendKeyEvent(QTest::Press, target, key, QString(), modifiers);
        QTest::sendKeyEvent(QTest::Release, target, key, QString(), modifiers);
    }
    QStringList column(int column) const {
        QStringList cells;
        for (int r = 0; r < grid()->RowCount(); ++r)
            cells << grid()->Cells(column, r);
        return cells;
    }
};

// A fixture's windows closed and opened again, as at a start with these accounts and settings in the file.
template <typename Fixture>
bool openWith(Fixture& fixture, const QList<TMailAccount>& accounts, const TConfigData& settings = {}) {
    fixture.close();
    writeAccountsFile(accounts, settings);
    return fixture.open();
}
