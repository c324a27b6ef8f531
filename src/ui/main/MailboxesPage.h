#pragma once

#include "model/MailAccountClass.h"

#include <QList>
#include <QWidget>
#include <optional>

class TMailboxGrid;
class TRefreshController;
class TSettingsWriter;

// The Mailboxes tab (tabMailboxes): the grid of accounts (Lista), its multi-selection, its sort, the removal
// of the selected accounts and the writing of a check's result into its row. GUI thread.
class TMailboxesPage : public QWidget {
    Q_OBJECT
public:
    explicit TMailboxesPage(QWidget* parent);

    // The grid's set-up once the window's parts are in place. refresh: sorting and removal wait for a run to
    // end, a double click checks its row. writer: a removal is saved at once. tooltip: a row's tooltip lines.
    void InitGrid(TRefreshController& refresh, TSettingsWriter& writer,
                  std::function<QStringList(int row)> tooltip);
    // The grid built again from the accounts.
    void FillMailboxGrid();
    // The current row, -1 without one.
    int CurrentRow() const;
    int RowCount() const;
    // The grid's columns given room more pixels than its viewport has now: the width they still lack.
    int MissingWidth(int room);
    // While a refresh runs the grid takes no input; its end repaints it.
    void SetRunning(bool running);
    void DeleteSelectedMailboxes();
    // A check's result into its row and its account: the account as it now stands, none for a row that is
    // not there.
    std::optional<TMailAccount> WriteCheckResult(int row, const TQuota& quota, const QString& errorText);

signals:
    // The grid was built again: the accounts may have come or gone.
    void Filled();
    // The context menu's History.
    void HistoryRequested(int row);

private:
    // Tests reach the state that no control shows through it.
    friend class MainWindowProbe;

    void ListaCellClick(int column, int row);
    void ListaCellDblClick();
    void ListaSelChanged();
    void ListaHeaderClick(int column);
    void ListaContextMenu(const QPoint& position);
    void SortMailboxesByColumn(int column);
    bool IsMailboxRowSelected(int row) const;
    void ClearMailboxSelection();
    void SelectSingleMailboxRow(int row);
    void SelectMailboxRange(int rowA, int rowB);
    void ToggleMailboxRow(int row);
    // The keyboard's way to the multi-selection: Ctrl+Space toggles the current row; Shift with a move key
    // selects from the anchor, Ctrl with one moves the current row and keeps the selection.
    void ListaRowToggled(int row);
    void ListaRowMoved(int row, bool extend);
    static bool IsCtrlDown();
    static bool IsShiftDown();

    TRefreshController* FRefresh = nullptr;
    TSettingsWriter* FWriter = nullptr;
    TMailboxGrid* Lista = nullptr;
    QList<int> FSelectedMailboxRows;
    int FSelectionAnchorRow = -1;
    bool FUpdatingMailboxSelection = false;
    int FSortColumnIndex = 2;
    bool FSortAscending = true;
};
