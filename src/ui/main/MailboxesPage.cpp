#include "ui/main/MailboxesPage.h"

#include "log/LogHelper.h"
#include "model/CompareMailboxes.h"
#include "model/FormatByteSize.h"
#include "model/QuotaFace.h"
#include "model/QuotaResources.h"
#include "ui/main/MailboxGrid.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QVBoxLayout>

namespace {

// The row's cells reach the view as one change however the update ends, and a moment later: the worker
// waits for this hand-over and then for the next one (its progress caption), and a repaint in between
// would stand in its way. Later, the repaint runs while the worker talks to the next server.
class TRowUpdate {
public:
    explicit TRowUpdate(TMailboxGridModel* model) : FModel(model) { FModel->BeginUpdate(); }
    ~TRowUpdate() { FModel->EndUpdate(TMailboxGridModel::kLater); }
    TRowUpdate(const TRowUpdate&) = delete;
    TRowUpdate& operator=(const TRowUpdate&) = delete;

private:
    TMailboxGridModel* FModel;
};

struct TQuotaCells {
    QString Percent, Used, Max, Glyph;
};

// A reading's cells: its figures, and the headline's percentage (marked when it is the message count) and
// face. percent is the headline's, -1 without one; sign follows the number.
TQuotaCells quotaCells(const TQuota& quota, qint64 percent, const QString& sign) {
    const TQuotaFigureTexts figures = QuotaFigureTexts(quota);
    if (!QuotaHeadline(quota) || percent < 0)
        return {QStringLiteral("N/A"), figures.Used, figures.Limit, QStringLiteral("0")};
    QString text = QString::number(percent) + sign;
    if (HeadlineIsMessages(quota))
        text += QStringView(kMessagesMarker);
    return {text, figures.Used, figures.Limit, FaceForPercent(percent)};
}

} // namespace

TMailboxesPage::TMailboxesPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tabMailboxes"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    Lista = new TMailboxGrid(this);
    Lista->setObjectName(QStringLiteral("Lista"));
    layout->addWidget(Lista);
}

void TMailboxesPage::InitGrid(TRefreshController& refresh, TSettingsWriter& writer,
                              std::function<QStringList(int row)> tooltip) {
    FRefresh = &refresh;
    FWriter = &writer;
    Lista->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Lista->setColumnHidden(colPercent, false);
    Lista->setItemDelegate(
        new TMailboxGridDelegate([this](int row) { return IsMailboxRowSelected(row); }, Lista));
    connect(Lista, &TMailboxGrid::CellClick, this, &TMailboxesPage::ListaCellClick);
    connect(Lista, &TMailboxGrid::CellDblClick, this, &TMailboxesPage::ListaCellDblClick);
    connect(Lista, &TMailboxGrid::RowActivated, this, &TMailboxesPage::ListaCellDblClick);
    connect(Lista, &TMailboxGrid::RowToggled, this, &TMailboxesPage::ListaRowToggled);
    connect(Lista, &TMailboxGrid::RowMoved, this, &TMailboxesPage::ListaRowMoved);
    connect(Lista->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TMailboxesPage::ListaSelChanged);
    connect(Lista->horizontalHeader(), &QHeaderView::sectionClicked, this, &TMailboxesPage::ListaHeaderClick);
    Lista->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Lista, &QWidget::customContextMenuRequested, this, &TMailboxesPage::ListaContextMenu);
    Lista->Model()->SetToolTipSource(std::move(tooltip));
}

int TMailboxesPage::CurrentRow() const {
    return Lista->Row();
}

int TMailboxesPage::RowCount() const {
    return Lista->RowCount();
}

int TMailboxesPage::MissingWidth(int room) {
    Lista->SetRoom(Lista->viewport()->width() + room);
    return Lista->NeededWidth() - Lista->width();
}

void TMailboxesPage::SetRunning(bool running) {
    if (!running)
        Lista->viewport()->update();
    Lista->setEnabled(!running);
}

void TMailboxesPage::FillMailboxGrid() {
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
        const TQuota quota = StoredQuota(a);
        const TQuotaResource* headline = QuotaHeadline(quota);
        const TQuotaCells q =
            quotaCells(quota, headline ? MailboxPercent(headline->Usage, headline->Limit) : -1, QString());
        cells[colPercent] = q.Percent;
        cells[colUsed] = q.Used;
        cells[colMax] = q.Max;
        cells[colGlyph] = q.Glyph;
        model->AppendRow(cells);
    }
    model->EndRebuild();
    Lista->FitColumns();
    Lista->setUpdatesEnabled(true);

    FUpdatingMailboxSelection = true;
    if (Lista->RowCount() == 0) {
        ClearMailboxSelection();
    } else {
        int current = Lista->Row();
        if (current < 0)
            current = 0;
        else if (current >= Lista->RowCount())
            current = Lista->RowCount() - 1;
        if (current != Lista->Row()) {
            Lista->SetRow(current);
            Lista->ScrollToRow(current);
        }
        SelectSingleMailboxRow(Lista->Row());
    }
    FUpdatingMailboxSelection = false;
    emit Filled();
}

bool TMailboxesPage::IsMailboxRowSelected(int row) const {
    return FSelectedMailboxRows.contains(row);
}

void TMailboxesPage::ClearMailboxSelection() {
    FSelectedMailboxRows.clear();
    FSelectionAnchorRow = -1;
    Lista->viewport()->update();
}

void TMailboxesPage::SelectSingleMailboxRow(int row) {
    if (row < 0 || row >= Lista->RowCount()) {
        ClearMailboxSelection();
        return;
    }
    FSelectedMailboxRows = {row};
    FSelectionAnchorRow = row;
    Lista->viewport()->update();
}

void TMailboxesPage::SelectMailboxRange(int rowA, int rowB) {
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

void TMailboxesPage::ToggleMailboxRow(int row) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    if (!FSelectedMailboxRows.removeOne(row))
        FSelectedMailboxRows.append(row);
    FSelectionAnchorRow = row;
    Lista->viewport()->update();
}

bool TMailboxesPage::IsCtrlDown() {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

bool TMailboxesPage::IsShiftDown() {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

void TMailboxesPage::ListaCellClick(int /*column*/, int row) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    FUpdatingMailboxSelection = true;
    if (row != Lista->Row()) {
        Lista->SetRow(row);
        Lista->ScrollToRow(row);
    }
    if (IsShiftDown() && FSelectionAnchorRow >= 0)
        SelectMailboxRange(FSelectionAnchorRow, row);
    else if (IsCtrlDown())
        ToggleMailboxRow(row);
    else
        SelectSingleMailboxRow(row);
    FUpdatingMailboxSelection = false;
}

void TMailboxesPage::ListaRowToggled(int row) {
    FUpdatingMailboxSelection = true;
    ToggleMailboxRow(row);
    FUpdatingMailboxSelection = false;
}

void TMailboxesPage::ListaRowMoved(int row, bool extend) {
    if (row < 0 || row >= Lista->RowCount())
        return;
    FUpdatingMailboxSelection = true;
    Lista->SetRow(row);
    Lista->ScrollToRow(row);
    if (extend && FSelectionAnchorRow >= 0)
        SelectMailboxRange(FSelectionAnchorRow, row);
    else
        Lista->viewport()->update();
    FUpdatingMailboxSelection = false;
}

void TMailboxesPage::ListaSelChanged() {
    if (!FUpdatingMailboxSelection)
        SelectSingleMailboxRow(Lista->Row());
}

void TMailboxesPage::ListaHeaderClick(int column) {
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

void TMailboxesPage::SortMailboxesByColumn(int column) {
    if (column < 0 || MailAccounts.Count() <= 1)
        return;
    FSortColumnIndex = column;
    MailAccounts.Sort([this](const TMailAccount& l, const TMailAccount& r) {
        return CompareMailboxes(l, r, FSortColumnIndex, FSortAscending) < 0;
    });
    FillMailboxGrid();
}

void TMailboxesPage::ListaContextMenu(const QPoint& position) {
    const int row = Lista->rowAt(position.y());
    if (row < 0 || row >= Lista->RowCount())
        return;
    ListaCellClick(Lista->columnAt(position.x()), row);
    QMenu menu(window());
    QAction* mnuHistory = menu.addAction(QStringLiteral("History"));
    mnuHistory->setObjectName(QStringLiteral("mnuHistory"));
    mnuHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    connect(mnuHistory, &QAction::triggered, this, [this, row] { emit HistoryRequested(row); });
    // Sorting from the keyboard: the same as a click on the column's header.
    QMenu* sortMenu = menu.addMenu(QStringLiteral("Sort by"));
    sortMenu->setObjectName(QStringLiteral("mnuSort"));
    for (int column = colPercent; column <= colUser; ++column) {
        QAction* sort = sortMenu->addAction(Lista->Model()->HeaderText(column));
        sort->setObjectName(QStringLiteral("mnuSort%1").arg(column));
        sort->setEnabled(!FRefresh->Updating());
        connect(sort, &QAction::triggered, this, [this, column] { ListaHeaderClick(column); });
    }
    menu.exec(Lista->viewport()->mapToGlobal(position));
}

void TMailboxesPage::ListaCellDblClick() {
    FRefresh->CheckAccount(Lista->Row());
}

void TMailboxesPage::DeleteSelectedMailboxes() {
    if (MailAccounts.IsEmpty())
        return;
    QList<int> rows = FSelectedMailboxRows;
    if (rows.isEmpty()) {
        const int current = Lista->Row();
        if (current < 0 || current >= MailAccounts.Count())
            return;
        rows = {current};
    }
    if (FRefresh->RefuseWhileUpdating())
        return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto it = rows.crbegin(); it != rows.crend(); ++it)
        MailAccounts.Delete(*it);
    FillMailboxGrid();
    FWriter->WriteAccountsFile();
}

std::optional<TMailAccount> TMailboxesPage::WriteCheckResult(int row, const TQuota& quota,
                                                             const QString& errorText) {
    if (row < 0 || row >= Lista->RowCount()) {
        LogMessage("UI_UpdateRow: invalid row " + QString::number(row));
        return std::nullopt;
    }
    const TRowUpdate update(Lista->Model());
    TMailAccount account = MailAccounts.Get(row);
    KeepQuota(account, quota);
    MailAccounts.Set(row, account);

    const QString prefix = "Row " + QString::number(row) + " (" + Lista->Cells(colHost, row) + "): ";
    if (!errorText.isEmpty()) {
        Lista->SetCells(colPercent, row, QStringLiteral("-"));
        Lista->SetCells(colUsed, row, QStringLiteral("-"));
        Lista->SetCells(colMax, row, QStringLiteral("-"));
        Lista->SetCells(colGlyph, row, QStringLiteral("2"));
        LogMessage(prefix + "ERROR - " + errorText);
    } else {
        const bool limited = QuotaHeadline(quota) != nullptr;
        const TQuotaCells q = quotaCells(quota, limited ? quota.Percent : -1, QStringLiteral("%"));
        Lista->SetCells(colUsed, row, q.Used);
        Lista->SetCells(colMax, row, q.Max);
        Lista->SetCells(colPercent, row, q.Percent);
        Lista->SetCells(colGlyph, row, q.Glyph);
        if (!limited)
            LogMessage(prefix + "Quota not available");
        else if (HeadlineIsMessages(quota))
            LogMessage(prefix + QString::number(quota.Percent) + "% of the message limit used");
        else
            LogMessage(prefix + QString::number(quota.Percent) + "% used");
    }
    Lista->FitColumnsToRow(row);
    return account;
}
