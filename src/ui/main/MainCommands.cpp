// The main window's commands: drawer buttons, shortcuts, tabs, removal and the double click.
#include "log/LogHelper.h"
#include "ui/editor/frmEdit.h"
#include "ui/main/HistoryPresenter.h"
#include "ui/main/MailboxesPage.h"
#include "ui/main/Main.h"
#include "ui/main/SettingsWriter.h"

#include "ui/main/MainTabs.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SideDrawer.h"
#include "ui/main/TrayController.h"

// The page is shown first and the drawer closed after, so the drawer closes even when the page was
// already current.
void TForm1::DrawerTabClick(QWidget* tab) {
    FTabs->setCurrentWidget(tab);
    FDrawer->SetDrawerOpen(false);
}

void TForm1::btnDrwExitClick() {
    FDrawer->SetDrawerOpen(false);
    ExitApp();
}

// The tray is told first, so the close request that follows ends the program instead of being
// turned into a hide in the tray.
void TForm1::ExitApp() {
    FTray->PrepareExit();
    close();
}

void TForm1::btnDrwHistoryClick() {
    FDrawer->SetDrawerOpen(false);
    FHistory->ShowHistoryWindow(tabMailboxes->CurrentRow());
}

// A current row outside 0 to Count()-1 (for example -1 on an empty grid) becomes kKeepEditorIndex,
// and the editor opens on the account it had before.
void TForm1::btnDrwEditClick() {
    const int current = tabMailboxes->CurrentRow();
    OpenAccountEditor(current >= 0 && current < MailAccounts.Count() ? current : kKeepEditorIndex);
}

void TForm1::OpenAccountEditor(int index) {
    // While a refresh runs nothing happens: no page switch, and the drawer stays as it is.
    if (FRefresh->RefuseWhileUpdating())
        return;
    // With kKeepEditorIndex, EditAccount is skipped; -1 (Add) is passed on as it is.
    if (Form2 && index != kKeepEditorIndex)
        Form2->EditAccount(index);
    FTabs->setCurrentWidget(tabMailboxes);
    FDrawer->SetDrawerOpen(false);
    // Without an editor, the page switch and the drawer close still take place.
    if (!Form2)
        return;
    // The editor takes this window's place until it goes away; then this window's showing rebuilds the grid.
    hide();
    Form2->show();
    Form2->activateWindow();
}

void TForm1::FormKeyUp(int key, Qt::KeyboardModifiers modifiers) {
    // Only these four modifiers count, so the keypad flag does not stop a key from matching
    // "exactly Ctrl".
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    // Ctrl+Shift with Left or Up goes one tab back, and with Right or Down one tab forward; other
    // keys fall through to the switch, where only F2 and F5 act, since exactlyCtrl is false.
    if (held == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (key == Qt::Key_Left || key == Qt::Key_Up) {
            FTabs->CycleMainTab(-1);
            return;
        }
        if (key == Qt::Key_Right || key == Qt::Key_Down) {
            FTabs->CycleMainTab(+1);
            return;
        }
    }
    const bool exactlyCtrl = held == Qt::ControlModifier;
    // The plus and minus of the numeric keypad are not shortcuts.
    const bool mainKeyboard = !modifiers.testFlag(Qt::KeypadModifier);
    // F2 and F5 act whatever modifiers are held; every other shortcut needs exactly Ctrl.
    switch (key) {
    case Qt::Key_F2:
        btnDrwEditClick();
        break;
    case Qt::Key_F5:
        RefreshAllMailboxes();
        break;
    case Qt::Key_H:
        if (exactlyCtrl)
            btnDrwHistoryClick();
        break;
    case Qt::Key_Insert:
        if (exactlyCtrl)
            OpenAccountEditor(-1);
        break;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
        if (exactlyCtrl && mainKeyboard)
            OpenAccountEditor(-1);
        break;
    case Qt::Key_Minus:
        if (exactlyCtrl && mainKeyboard)
            tabMailboxes->DeleteSelectedMailboxes();
        break;
    case Qt::Key_Delete:
    case Qt::Key_Cancel:
    case Qt::Key_Pause: // Ctrl+Break arrives as Ctrl+Pause here
        if (exactlyCtrl)
            tabMailboxes->DeleteSelectedMailboxes();
        break;
    default:
        break;
    }
}

void TForm1::TabMainChange() {
    // Every change to a tab other than index 1 runs SyncSettings; selecting index 1 itself does
    // not.
    if (FTabs->currentIndex() != 1)
        FSettingsWriter->SyncSettings();
}

void TForm1::RefreshAllMailboxes() {
    // With no rows, F5 does nothing at all, not even a page switch.
    if (tabMailboxes->RowCount() == 0)
        return;
    FTabs->setCurrentWidget(tabMailboxes);
    FDrawer->SetDrawerOpen(false);
    FRefresh->StartRefreshQuota(-1);
}
