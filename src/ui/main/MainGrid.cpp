// The mailbox grid: fill, multi-selection, sort and the context menu.
#include "log/LogHelper.h"
#include "model/CompareMailboxes.h"
#include "model/FormatByteSize.h"
#include "model/QuotaFace.h"
#include "ui/main/HistoryPresenter.h"
#include "ui/main/Main.h"
#include "ui/main/RefreshController.h"

#include <QGuiApplication>
#include <QMenu>

// Rebuilds every row from MailAccounts, with painting held off until the model is complete, then
// moves the current row back into range and resets the selection to that one row.
void TForm1::FillMailboxGrid() {
    Lista->setUpdatesEnabled(false);
    TMailboxGridModel* model = Lista->Model();
    model->BeginRebuild();
    for (const TMailAccount& a : MailAccounts.Items()) {
        std::array<QString, kMailboxColumnCount> cells;
        cells[colHost] = a.Host.trimmed();
        cells[colUser] = a.User.trimmed();
        cells[colWebmail] = a.Webmail.trimmed();
        if (!a.Password.isEmpty())
            cells[colPassword] = QString(std::max<qsizetype>(a.Password.size(), 8), QLatin1Char('*'));
        cells[colPort] = QString::number(a.Port);
        cells[colSSL] = a.SSL_Required ? QStringLiteral("True") : QStringLiteral("False");
        cells[colTimeout] = QString::number(a.Timeout_Seconds);
        // The multiplication is done in 64 bits, so a large KB count does not overflow an int.
        cells[colUsed] = FormatByteSize(qint64(a.KBUsed) * 1024);
        const qint64 percent = MailboxPercent(a.KBUsed, a.KBMax);
        // A negative percentage shows "N/A" for both Max and Percent, and glyph "0".
        if (percent < 0) {
            cells[colMax] = QStringLiteral("N/A");
            cells[colPercent] = QStringLiteral("N/A");
            cells[colGlyph] = QStringLiteral("0");
        } else {
            cells[colMax] = FormatByteSize(qint64(a.KBMax) * 1024);
            cells[colPercent] = QString::number(percent);
            cells[colGlyph] = FaceForPercent(percent);
        }
        model->AppendRow(cells);
    }
    model->EndRebuild();
    Lista->FitColumns();
    Lista->setUpdatesEnabled(true);

    // While the flag is set, ListaSelChanged, which SetRow can set off, leaves the selection to
    // this code.
    FUpdatingMailboxSelection = true;
    if (Lista->RowCount() == 0) {
        ClearMailboxSelection();
    } else {
        // Example: with row 7 current and 5 rows left it becomes 4; -1 becomes 0.
        int current = Lista->Row();
        if (current < 0)
            current = 0;
        else if (current >= Lista->RowCount())
            current = Lista->RowCount() - 1;
        if (current != Lista->Row()) {
            Lista->SetRow(current);
            Lista->ScrollToRow(current);
        }
        // After any fill exactly one row is selected, the current one, so a multi-selection does
        // not survive a rebuild or a sort.
        SelectSingleMailboxRow(Lista->Row());
    }
    FUpdatingMailboxSelection = false;
    FRefresh->UpdateRefreshTimer();
}

bool TForm1::IsMailboxRowSelected(int row) const {
    return FSelectedMailboxRows.contains(row);
}

void TForm1::ClearMailboxSelection() {
    FSelectedMailboxRows.clear();
    FSelectionAnchorRow = -1;
    Lista->viewport()->update();
}

void TForm1::SelectSingleMailboxRow(int row) {
    if (row < 0 || row >= Lista->RowCount()) {
        ClearMailboxSelection();
        return;
    }
    FSelectedMailboxRows = {row};
    FSelectionAnchorRow = row;
    Lista->viewport()->update();
}

void TForm1::SelectMailboxRange(int rowA, int rowB) {
    // Both ends are clamped: anchor 5, row 2 and 4 rows give rows 2 and 3. The anchor stays put,
    // so later Shift moves pivot around it.
    const int count = Lista->RowCount();
    if (count == 0)
        return;
    const int low = std::clamp(std::min(rowA, rowB), 0, count - 1);
    const int high = std::clamp(std::max(rowA, rowB), 0, count - 1);
    FSelectedMailboxRows.clear();
    for (int r = low; r <= high; ++r)
        FSelectedMailboxRows.append(r);
    Lista->viewport()->update();
}

void TForm1::ToggleMailboxRow(int row) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    // A selected row is removed and an unselected one appended, and the anchor moves to the row in
    // both cases.
    if (!FSelectedMailboxRows.removeOne(row))
        FSelectedMailboxRows.append(row);
    FSelectionAnchorRow = row;
    Lista->viewport()->update();
}

bool TForm1::IsCtrlDown() {
    // Reads the keyboard's state now, not the modifiers carried by an event.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

bool TForm1::IsShiftDown() {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

void TForm1::ListaCellClick(int /*column*/, int row) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    FUpdatingMailboxSelection = true;
    if (row != Lista->Row()) {
        Lista->SetRow(row);
        Lista->ScrollToRow(row);
    }
    // Shift wins over Ctrl when both are held; Shift without an anchor falls through to the Ctrl
    // test.
    if (IsShiftDown() && FSelectionAnchorRow >= 0)
        SelectMailboxRange(FSelectionAnchorRow, row);
    else if (IsCtrlDown())
        ToggleMailboxRow(row);
    else
        SelectSingleMailboxRow(row);
    FUpdatingMailboxSelection = false;
}

void TForm1::ListaRowToggled(int row) {
    FUpdatingMailboxSelection = true;
    ToggleMailboxRow(row);
    FUpdatingMailboxSelection = false;
}

void TForm1::ListaRowMoved(int row, bool extend) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    FUpdatingMailboxSelection = true;
    Lista->SetRow(row);
    Lista->ScrollToRow(row);
    // Without extend, the selection is kept and only the current row moves.
    if (extend && FSelectionAnchorRow >= 0)
        SelectMailboxRange(FSelectionAnchorRow, row);
    else
        Lista->viewport()->update();
    FUpdatingMailboxSelection = false;
}

void TForm1::ListaSelChanged() {
    // A change made outside these handlers collapses the selection to the current row.
    if (!FUpdatingMailboxSelection)
        SelectSingleMailboxRow(Lista->Row());
}

void TForm1::ListaHeaderClick(int column) {
    // Ignored while a refresh runs. The same column again flips the order; a new column starts
    // ascending.
    if (FRefresh->Updating() || column < 0 || column >= kMailboxColumnCount)
        return;
    if (column == FSortColumnIndex) {
        FSortAscending = !FSortAscending;
    } else {
        FSortColumnIndex = column;
        FSortAscending = true;
    }
    SortMailboxesByColumn(column);
    LogMessage("Sorted mailboxes by \"" + Lista->Model()->HeaderText(column) + "\" " +
               (FSortAscending ? "ascending" : "descending"));
}

void TForm1::SortMailboxesByColumn(int column) {
    // Fewer than two accounts leave the order and the grid untouched.
    if (column < 0 || MailAccounts.Count() <= 1)
        return;
    FSortColumnIndex = column;
    // MailAccounts itself is reordered, and the grid is refilled from it.
    MailAccounts.Sort([this](const TMailAccount& l, const TMailAccount& r) {
        return CompareMailboxes(l, r, FSortColumnIndex, FSortAscending) < 0;
    });
    FillMailboxGrid();
}

void TForm1::ListaContextMenu(const QPoint& position) {
    const int row = Lista->rowAt(position.y());
    if (row < 0 || row >= Lista->RowCount())
        return;
    // A right-click first selects its row as a click would, with Ctrl and Shift honoured.
    ListaCellClick(Lista->columnAt(position.x()), row);
    QMenu menu(this);
    QAction* mnuHistory = menu.addAction(QStringLiteral("History"));
    mnuHistory->setObjectName(QStringLiteral("mnuHistory"));
    mnuHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    connect(mnuHistory, &QAction::triggered, this, [this, row] { FHistory->ShowHistoryWindow(row); });
    // Sorting from the keyboard: the same as a click on the column's header.
    QMenu* sortMenu = menu.addMenu(QStringLiteral("Sort by"));
    sortMenu->setObjectName(QStringLiteral("mnuSort"));
    // One entry for each column from colPercent to colUser in enum order, disabled during a
    // refresh.
    for (int column = colPercent; column <= colUser; ++column) {
        QAction* sort = sortMenu->addAction(Lista->Model()->HeaderText(column));
        sort->setObjectName(QStringLiteral("mnuSort%1").arg(column));
        sort->setEnabled(!FRefresh->Updating());
        connect(sort, &QAction::triggered, this, [this, column] { ListaHeaderClick(column); });
    }
    menu.exec(Lista->viewport()->mapToGlobal(position));
}
