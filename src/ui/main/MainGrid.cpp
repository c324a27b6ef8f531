// The mailbox grid: fill, multi-selection and sort.
#include "log/LogHelper.h"
#include "model/FormatByteSize.h"
#include "refresh/QuotaFace.h"
#include "ui/main/Main.h"

#include <QGuiApplication>

namespace {

// Trimmed of spaces and control characters; ASCII letters compared without case, the rest by code.
int CompareText(const QString& left, const QString& right) {
    auto trimmed = [](const QString& s) {
        qsizetype b = 0, e = s.size();
        while (b < e && s.at(b).unicode() <= 0x20)
            ++b;
        while (e > b && s.at(e - 1).unicode() <= 0x20)
            --e;
        return QStringView(s).mid(b, e - b);
    };
    const QStringView l = trimmed(left);
    const QStringView r = trimmed(right);
    const qsizetype n = std::min(l.size(), r.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t a = l.at(i).unicode();
        char16_t b = r.at(i).unicode();
        if (a >= 'A' && a <= 'Z')
            a = char16_t(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = char16_t(b + 32);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return l.size() == r.size() ? 0 : (l.size() < r.size() ? -1 : 1);
}

template <typename T> int CompareNumber(T left, T right) {
    return left < right ? -1 : (left > right ? 1 : 0);
}

} // namespace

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
        cells[colUsed] = FormatByteSize(qint64(a.KBUsed) * 1024);
        const qint64 percent = MailboxPercent(a.KBUsed, a.KBMax);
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
    UpdateRefreshTimer();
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
    if (!FSelectedMailboxRows.removeOne(row))
        FSelectedMailboxRows.append(row);
    FSelectionAnchorRow = row;
    Lista->viewport()->update();
}

bool TForm1::IsCtrlDown() {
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
    if (IsShiftDown() && FSelectionAnchorRow >= 0)
        SelectMailboxRange(FSelectionAnchorRow, row);
    else if (IsCtrlDown())
        ToggleMailboxRow(row);
    else
        SelectSingleMailboxRow(row);
    FUpdatingMailboxSelection = false;
}

void TForm1::ListaSelChanged() {
    if (!FUpdatingMailboxSelection)
        SelectSingleMailboxRow(Lista->Row());
}

void TForm1::ListaHeaderClick(int column) {
    if (FUpdating || column < 0 || column >= kMailboxColumnCount)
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
    if (column < 0 || MailAccounts.Count() <= 1)
        return;
    FSortColumnIndex = column;
    MailAccounts.Sort(
        [this](const TMailAccount& l, const TMailAccount& r) { return CompareMailboxes(l, r) < 0; });
    FillMailboxGrid();
}

int TForm1::CompareMailboxes(const TMailAccount& left, const TMailAccount& right) const {
    int result = 0;
    switch (FSortColumnIndex) {
    case colPercent:
        result =
            CompareNumber(MailboxPercent(left.KBUsed, left.KBMax), MailboxPercent(right.KBUsed, right.KBMax));
        break;
    case colUsed:
        result = CompareNumber(left.KBUsed, right.KBUsed);
        break;
    case colMax:
        result = CompareNumber(left.KBMax, right.KBMax);
        break;
    case colUser:
        result = CompareText(left.User, right.User);
        break;
    case colWebmail:
        result = CompareText(left.Webmail, right.Webmail);
        break;
    case colPort:
        result = CompareNumber(left.Port, right.Port);
        break;
    case colSSL:
        result = CompareNumber(int(left.SSL_Required), int(right.SSL_Required));
        break;
    case colTimeout:
        result = CompareNumber(left.Timeout_Seconds, right.Timeout_Seconds);
        break;
    default: // the face, host and password columns sort by host
        result = CompareText(left.Host, right.Host);
        break;
    }
    return FSortAscending ? result : -result;
}

TMailAccount TForm1::LoadStringGridRowInMailboxVar(const TMailboxGrid* /*grid*/, int row) const {
    return MailAccounts.Get(row);
}
