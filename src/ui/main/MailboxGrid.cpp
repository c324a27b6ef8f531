/*
 * Shows the mailboxes as a table, through three types: a model of plain texts per row, a delegate
 * that paints the state face and marks warning percentages, and a QTableView subclass for keys,
 * mouse, the empty hint and the column widths. The owner replaces all rows with BeginRebuild,
 * AppendRow and EndRebuild. It changes single cells with SetCells, which it may batch between
 * BeginUpdate and EndUpdate so that one dataChanged covers the changed rectangle. The glyph
 * column's text is a face index from 0 to 2; the model turns it into the icon and a spoken state,
 * and the delegate uses it for bold and the warning colour. Column widths go from content
 * (FWanted) through ShareRoom, which fits them into the room SetRoom gives (FNeeded), to the
 * header. The last shown column fills whatever width is left.
 */
#include "ui/main/MailboxGrid.h"

#include "model/QuotaResources.h"
#include "ui/common/Contrast.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHash>
#include <QKeyEvent>

#include <QFontMetricsF>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

namespace {

// Header texts by column number, read by HeaderText.
const char* const kHeaders[kMailboxColumnCount] = {"",        "%",    "Host", "Used (KB)", "Max (KB)", "User",
                                                   "Webmail", "Pass", "Port", "SSL",       "Timeout"};

// 24 x 24 at scale 1.5.
constexpr int kFaceSize = 36;

// The least width of each column.
constexpr std::array<int, kMailboxColumnCount> kGivenWidths = {41, 47, 103, 72, 71, 113, 133, 47, 47, 47, 55};

// The value is read as 0xAARRGGBB, with the alpha in the top byte.
QColor argb(quint32 value) {
    return QColor::fromRgba(value);
}

} // namespace

TSmileyImages::TSmileyImages() {
    const char* const names[3] = {":/faces/smile_green.svg", ":/faces/smile_yellow.svg",
                                  ":/faces/smile_red.svg"};
    for (int i = 0; i < 3; ++i)
        FFaces[i] = QIcon(QString::fromLatin1(names[i]));
}

// A function-local static: the three icons are loaded once, on first use.
const TSmileyImages& TSmileyImages::Instance() {
    static const TSmileyImages images;
    return images;
}

// Any index outside 0 to 2 gives a null icon, so the cell shows no picture.
QIcon TSmileyImages::Face(int index) const {
    return index >= 0 && index < 3 ? FFaces[index] : QIcon();
}

// Every index but 1 and 2, including a negative one, reads as OK.
QString TSmileyImages::StateText(int index) {
    switch (index) {
    case 1:
        return QStringLiteral("warning");
    case 2:
        return QStringLiteral("critical");
    default:
        return QStringLiteral("OK");
    }
}

// The single-shot 100 ms timer merges the batches that EndUpdate(later) closes within that time
// into one dataChanged.
TMailboxGridModel::TMailboxGridModel(QObject* parent)
    : QAbstractTableModel(parent), FNotifyTimer(new QTimer(this)) {
    FNotifyTimer->setSingleShot(true);
    FNotifyTimer->setInterval(100);
    connect(FNotifyTimer, &QTimer::timeout, this, &TMailboxGridModel::NotifyChanged);
}

int TMailboxGridModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent has no children.
    return parent.isValid() ? 0 : int(FRows.size());
}

int TMailboxGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kMailboxColumnCount;
}

QVariant TMailboxGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= FRows.size())
        return {};
    if (role == Qt::ToolTipRole) {
        if (!FToolTipSource)
            return {};
        // Rich text, so that a server's text with markup in it is shown as written.
        QStringList lines = FToolTipSource(index.row());
        for (QString& line : lines)
            line = line.toHtmlEscaped();
        // white-space:pre keeps the runs of spaces inside each line; the lines themselves are
        // split by <br>.
        return "<p style='white-space:pre'>" + lines.join(QLatin1String("<br>")) + "</p>";
    }
    const auto& row = FRows.at(index.row());
    const QString& text = row[index.column()];
    if (role == Qt::AccessibleDescriptionRole) {
        // The row as a screen reader says it: host, user, percent, used of limit.
        QString percent = row[colPercent];
        // For example, "87" becomes "87%". "87" followed by the marker becomes "87% of the message
        // limit". A text that is not a whole number, such as an empty one, gets no percent sign.
        const bool messages = percent.endsWith(QStringView(kMessagesMarker));
        if (messages)
            percent.chop(QStringView(kMessagesMarker).size());
        bool number = false;
        percent.toInt(&number);
        if (number)
            percent += u'%';
        if (messages)
            percent += QLatin1String(" of the message limit");
        return QStringList{row[colHost], row[colUser], percent, row[colUsed] + " of " + row[colMax]}.join(
            QLatin1String(", "));
    }
    // This column's text is the face index. If it is not a number, the cell has no icon and is
    // spoken as OK. DisplayRole returns nothing here, so the digit itself is never drawn.
    if (index.column() == colGlyph) {
        bool ok = false;
        const int face = text.toInt(&ok);
        if (role == Qt::DecorationRole)
            return ok ? QVariant(TSmileyImages::Instance().Face(face)) : QVariant();
        if (role == Qt::AccessibleTextRole)
            return TSmileyImages::StateText(ok ? face : 0);
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return text;
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    default:
        return {};
    }
}

// Only the horizontal header has texts; the vertical one is hidden by the grid anyway.
QVariant TMailboxGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kMailboxColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return HeaderText(section);
    // For a screen reader: the face column's header shows nothing, the percentage's only a sign.
    if (role == Qt::AccessibleTextRole && section == colGlyph)
        return QStringLiteral("State");
    if (role == Qt::AccessibleTextRole && section == colPercent)
        return QStringLiteral("Percent");
    return {};
}

QString TMailboxGridModel::HeaderText(int column) const {
    return column >= 0 && column < kMailboxColumnCount ? QString::fromLatin1(kHeaders[column]) : QString();
}

QString TMailboxGridModel::Cells(int column, int row) const {
    if (row < 0 || row >= FRows.size() || column < 0 || column >= kMailboxColumnCount)
        return QString();
    return FRows.at(row)[column];
}

// Notification is in three cases. During a rebuild there is none, because the reset covers
// everything. Inside BeginUpdate the cell joins the changed rectangle. Otherwise it is signalled
// at once. For example, cells (column 2, row 5) and (column 3, row 9) in one batch give a
// rectangle over columns 2 to 3 and rows 5 to 9, unchanged cells included.
void TMailboxGridModel::SetCells(int column, int row, const QString& text) {
    if (row < 0 || row >= FRows.size() || column < 0 || column >= kMailboxColumnCount)
        return;
    FRows[row][column] = text;
    if (FRebuilding)
        return;
    if (FUpdateDepth > 0) {
        FChanged |= QRect(column, row, 1, 1);
        return;
    }
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i);
}

void TMailboxGridModel::BeginUpdate() {
    ++FUpdateDepth;
}

// An EndUpdate without a matching BeginUpdate is ignored. Only the outermost one notifies, and
// only if something changed. A timer that is already running is not restarted, so the signal comes
// at most 100 ms after the first batch that waits.
void TMailboxGridModel::EndUpdate(TNotify notify) {
    if (FUpdateDepth == 0 || --FUpdateDepth > 0 || FChanged.isNull())
        return;
    if (notify == kNow)
        NotifyChanged();
    else if (!FNotifyTimer->isActive())
        FNotifyTimer->start();
}

// Also the timer's slot. The rectangle is copied and cleared before the emit, so a cell changed by
// a slot of dataChanged starts a new rectangle instead of being lost.
void TMailboxGridModel::NotifyChanged() {
    FNotifyTimer->stop();
    if (FChanged.isNull())
        return;
    const QRect changed = FChanged;
    FChanged = QRect();
    emit dataChanged(index(changed.top(), changed.left()), index(changed.bottom(), changed.right()));
}

// Pending notifications are dropped, since the reset tells views everything. The reset starts
// before the rows are cleared, as Qt's model rules require.
void TMailboxGridModel::BeginRebuild() {
    FNotifyTimer->stop();
    FChanged = QRect();
    beginResetModel();
    FRebuilding = true;
    FRows.clear();
}

// Emits nothing; the rows are announced by EndRebuild's reset.
void TMailboxGridModel::AppendRow(const std::array<QString, kMailboxColumnCount>& cells) {
    FRows.append(cells);
}

void TMailboxGridModel::EndRebuild() {
    FRebuilding = false;
    // Views read all rows again, and the grid's modelReset connection updates the empty hint.
    endResetModel();
}

// The callback tells whether a row is in the owner's multi-selection, which is apart from the
// view's single selection.
TMailboxGridDelegate::TMailboxGridDelegate(std::function<bool(int)> rowMultiSelected, QObject* parent)
    : QStyledItemDelegate(parent), FRowMultiSelected(std::move(rowMultiSelected)) {}

// Static so that the width measuring can ask it without a delegate instance. Only the percent
// column is bold, and only while the row's face is 1 or 2.
bool TMailboxGridDelegate::Bold(const QModelIndex& index) {
    if (index.row() < 0 || index.column() != colPercent)
        return false;
    const auto* model = qobject_cast<const TMailboxGridModel*>(index.model());
    // Text that is not a number counts as face 0.
    const int face = model ? model->Cells(colGlyph, index.row()).toInt() : 0;
    return face == 1 || face == 2;
}

TMailboxGridDelegate::TLook TMailboxGridDelegate::Look(const QModelIndex& index,
                                                       const QStyleOptionViewItem& option) const {
    // The returned look has these parts: an optional tint, the backdrop colour the text sits on,
    // the warning colour, the text colour, and a badge colour used when no readable shade exists.
    TLook look;
    const int row = index.row();
    if (row < 0)
        return look;
    // The colours the style paints the cell with: the selection, or the row's base with the multi-selection
    // over it.
    const QPalette::ColorGroup group = !option.state.testFlag(QStyle::State_Enabled) ? QPalette::Disabled
                                       : option.state.testFlag(QStyle::State_Active) ? QPalette::Active
                                                                                     : QPalette::Inactive;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QColor rowColour = option.palette.color(
        group,
        option.features.testFlag(QStyleOptionViewItem::Alternate) ? QPalette::AlternateBase : QPalette::Base);
    if (!selected && FRowMultiSelected && FRowMultiSelected(row))
        look.background = argb(0x553A7BD5);
    // A selected cell sits on the highlight colour. A tinted one sits on what Composite makes of
    // the tint and the row's base. Any other cell sits on the row's base.
    look.backdrop = selected                    ? option.palette.color(group, QPalette::Highlight)
                    : look.background.isValid() ? Composite(look.background, rowColour)
                                                : rowColour;
    if (!Bold(index))
        return look;
    const auto* model = qobject_cast<const TMailboxGridModel*>(index.model());
    // The model is not null here, because Bold is true only with a model that gives face 1 or 2;
    // face 1 takes the first colour, face 2 the second.
    look.warning = argb(model->Cells(colGlyph, row).toInt() == 1 ? 0xFFB8860B : 0xFFC62828);
    look.bold = true;
    look.text = ReadableShade(look.warning, look.backdrop);
    // When ReadableShade gives no valid colour for the backdrop, the cell becomes a badge in the
    // warning colour, with black or white text on it.
    if (!look.text.isValid()) {
        look.badge = look.warning;
        look.backdrop = look.badge;
        look.text = BlackOrWhiteOn(look.badge);
    }
    return look;
}

// The look reaches the style through the option. In the badge case the palette is left alone,
// because paint draws that text itself.
void TMailboxGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() == colGlyph)
        option->decorationAlignment = Qt::AlignCenter;
    const TLook look = Look(index, *option);
    if (look.background.isValid())
        option->backgroundBrush = look.background;
    if (look.text.isValid() && !look.badge.isValid()) {
        // HighlightedText as well, so a selected row keeps the warning shade.
        option->palette.setColor(QPalette::Text, look.text);
        option->palette.setColor(QPalette::HighlightedText, look.text);
    }
    if (look.bold)
        option->font.setBold(true);
}

void TMailboxGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* view = option.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    if (index.column() == colGlyph) {
        // The face as it is: the style would tint a selected row's picture.
        const QIcon face = opt.icon;
        opt.icon = QIcon();
        opt.features &= ~QStyleOptionViewItem::HasDecoration;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
        // The icon is drawn in its decoration size, shrunk to the cell if the cell is smaller, and
        // centred in the cell.
        QRect box(QPoint(), opt.decorationSize.boundedTo(opt.rect.size()));
        box.moveCenter(opt.rect.center());
        face.paint(painter, box, Qt::AlignCenter,
                   opt.state.testFlag(QStyle::State_Enabled) ? QIcon::Normal : QIcon::Disabled);
        return;
    }
    const TLook look = Look(index, opt);
    if (!look.badge.isValid()) {
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
        return;
    }
    const QString text = opt.text;
    // The style draws only the cell's background, selection and focus; the text goes on the badge
    // drawn next.
    opt.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
    const QFontMetrics metrics(opt.font);
    // Text width plus half the font height, by the font height plus 2, within the cell less 2
    // pixels. For example, a 20-pixel text in a 14-pixel font gives a 27 by 16 badge with corners
    // of radius 16/3.
    QRect badge(QPoint(), QSize(metrics.horizontalAdvance(text) + metrics.height() / 2, metrics.height() + 2)
                              .boundedTo(opt.rect.size() - QSize(2, 2)));
    badge.moveCenter(opt.rect.center());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(look.badge);
    painter->drawRoundedRect(badge, badge.height() / 3.0, badge.height() / 3.0);
    painter->setFont(opt.font);
    painter->setPen(look.text);
    painter->drawText(badge, Qt::AlignCenter, text);
    painter->restore();
}

TMailboxGrid::TMailboxGrid(QWidget* parent)
    : QTableView(parent), FModel(new TMailboxGridModel(this)), FWanted(kGivenWidths), FNeeded(kGivenWidths) {
    setModel(FModel);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAlternatingRowColors(true);
    setShowGrid(true);
    setWordWrap(false);
    // Host names and user names keep both ends: where they start and which domain they are in.
    setTextElideMode(Qt::ElideMiddle);
    setIconSize(QSize(kFaceSize, kFaceSize));
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kFaceSize + 4);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    for (int c = 0; c < kMailboxColumnCount; ++c)
        setColumnWidth(c, kGivenWidths[c]);
    // Every column from colWebmail to the end starts hidden.
    for (int c = colWebmail; c < kMailboxColumnCount; ++c)
        setColumnHidden(c, true);
    // A column dragged wider or narrower by the user leaves the rest to the last one.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
        // FillLastColumn's own resize of the last column lands here too; ignoring that column
        // keeps the two from calling each other without end.
        if (column != LastShownColumn())
            FillLastColumn();
    });
    // Tab moves on to the next control; the arrows move within the grid.
    setTabKeyNavigation(false);
    setAccessibleName(QStringLiteral("Mailboxes"));
    // Rows change only through a rebuild, because AppendRow emits nothing, so the reset is the one
    // moment the row count changes.
    connect(FModel, &QAbstractItemModel::modelReset, this, &TMailboxGrid::UpdateEmptyHint);
    UpdateEmptyHint();
}

// The same text serves as the accessible description and as the painting over the empty table.
QString TMailboxGrid::EmptyHint() const {
    return RowCount() == 0
               ? QStringLiteral("No mailboxes yet \u2014 press Ctrl+Insert or \" Add\" to add one")
               : QString();
}

void TMailboxGrid::UpdateEmptyHint() {
    setAccessibleDescription(EmptyHint());
    viewport()->update();
}

void TMailboxGrid::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    const QString hint = EmptyHint();
    if (hint.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    // The hint is inset by one line height on each side and word-wrapped in the centre.
    const int margin = fontMetrics().height();
    painter.drawText(viewport()->rect().adjusted(margin, margin, -margin, -margin),
                     Qt::AlignCenter | Qt::TextWordWrap, hint);
}

bool TMailboxGrid::event(QEvent* event) {
    // The context-menu key: the menu of the current row, where that row is.
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard &&
        contextMenuPolicy() == Qt::CustomContextMenu) {
        if (currentIndex().isValid())
            emit customContextMenuRequested(visualRect(currentIndex()).center());
        event->accept();
        return true;
    }
    return QTableView::event(event);
}

void TMailboxGrid::keyPressEvent(QKeyEvent* event) {
    // Other modifiers are masked off: Enter on the keypad carries the keypad modifier and still
    // counts as NoModifier.
    const Qt::KeyboardModifiers held =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    const int row = Row();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter on a current row goes to the owner as RowActivated instead of to the view.
        if (held == Qt::NoModifier && row >= 0) {
            emit RowActivated(row);
            event->accept();
            return;
        }
        break;
    case Qt::Key_F10:
        // Shift+F10: the context menu, as on other desktops' lists (the menu key comes as its own event).
        if (held == Qt::ShiftModifier && contextMenuPolicy() == Qt::CustomContextMenu) {
            if (currentIndex().isValid())
                emit customContextMenuRequested(visualRect(currentIndex()).center());
            event->accept();
            return;
        }
        break;
    case Qt::Key_Space:
        if (held == Qt::ControlModifier && row >= 0) {
            emit RowToggled(row);
            event->accept();
            return;
        }
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // With Shift or Ctrl the view does not move by itself. moveCursor only finds the target
        // row, and RowMoved tells the owner, with true when Shift would extend. Plain navigation
        // keys fall through to QTableView.
        if (held == Qt::ShiftModifier || held == Qt::ControlModifier) {
            static const QHash<int, CursorAction> actions = {
                {Qt::Key_Up, MoveUp},         {Qt::Key_Down, MoveDown},
                {Qt::Key_PageUp, MovePageUp}, {Qt::Key_PageDown, MovePageDown},
                {Qt::Key_Home, MoveHome},     {Qt::Key_End, MoveEnd}};
            // Home and End with Ctrl go to the first and last row, not column.
            const QModelIndex next = moveCursor(actions.value(event->key()), Qt::ControlModifier);
            // Without a current row nothing is emitted, but the key is still consumed.
            if (next.isValid() && row >= 0)
                emit RowMoved(next.row(), held == Qt::ShiftModifier);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QTableView::keyPressEvent(event);
}

namespace {

// Text widths in one font. Laying a text out (kerning, ligatures) takes long enough to matter for a
// thousand rows; a plain ASCII text's width is, but for kerning, the sum of its characters' advances, so
// those sums pick the few texts that are laid out.
class TTextWidths {
public:
    explicit TTextWidths(const QFont& font) : FMetrics(font) {}
    qreal Width(const QString& text) const { return FMetrics.horizontalAdvance(text); }
    // For example, with 1000 ASCII host names this costs 128 advance lookups, 1000 sums and only
    // 16 real layouts. The result is never below the largest sum that was laid out.
    qreal Widest(const QStringList& texts) const {
        if (texts.isEmpty())
            return 0;
        std::array<qreal, 128> ascii;
        for (int c = 0; c < int(ascii.size()); ++c)
            ascii[c] = FMetrics.horizontalAdvance(QChar(c));
        qreal widest = 0;
        QList<std::pair<qreal, qsizetype>> sums;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            qreal sum = 0;
            for (const QChar c : texts[i]) {
                // A control character or any character from 128 up marks the text with -1, and
                // such a text is laid out at once. An empty text keeps its sum of 0.
                if (c.unicode() < 0x20 || c.unicode() >= ascii.size()) {
                    sum = -1;
                    break;
                }
                sum += ascii[c.unicode()];
            }
            if (sum < 0)
                widest = std::max(widest, Width(texts[i]));
            else
                sums.append({sum, i});
        }
        // Fewer than 16 sums are all laid out; partial_sort with greater puts the largest sums
        // first.
        const auto laidOut = sums.begin() + std::min(kLaidOut, sums.size());
        std::partial_sort(sums.begin(), laidOut, sums.end(), std::greater<>());
        for (auto it = sums.begin(); it != laidOut; ++it)
            widest = std::max({widest, it->first, Width(texts[it->second])});
        return widest;
    }

private:
    static constexpr qsizetype kLaidOut = 16;
    QFontMetricsF FMetrics;
};

// The widths of the grid's text cells as its delegate draws them: the text in the grid's font, bold
// where the delegate makes it bold, the style's margin on both sides and the grid line.
class TCellWidths {
public:
    explicit TCellWidths(const TMailboxGrid& grid)
        : FGrid(grid), FDelegate(qobject_cast<const TMailboxGridDelegate*>(grid.itemDelegate())),
          FNormal(grid.font()), FBold(boldFont(grid.font())),
          FPadding(2 * (grid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1) +
                   (grid.showGrid() ? 1 : 0)) {}

    int Cell(int column, int row) const {
        return Padded((IsBold(column, row) ? FBold : FNormal).Width(FGrid.Cells(column, row)));
    }
    int Column(int column) const {
        QStringList normal;
        QStringList bold;
        for (int r = 0; r < FGrid.RowCount(); ++r)
            (IsBold(column, r) ? bold : normal).append(FGrid.Cells(column, r));
        return std::max(Padded(FNormal.Widest(normal)), Padded(FBold.Widest(bold)));
    }

private:
    static QFont boldFont(QFont font) {
        font.setBold(true);
        return font;
    }
    bool IsBold(int column, int row) const {
        // Without a TMailboxGridDelegate nothing is counted as bold.
        return FDelegate && TMailboxGridDelegate::Bold(FGrid.Model()->index(row, column));
    }
    int Padded(qreal textWidth) const { return qCeil(textWidth) + FPadding; }

    const TMailboxGrid& FGrid;
    const TMailboxGridDelegate* FDelegate;
    TTextWidths FNormal;
    TTextWidths FBold;
    int FPadding;
};

} // namespace

// FWanted is built again from every row of each shown column: the largest of the given width, the
// header's hint and the content. Hidden columns keep their old values. The face column is measured
// from its delegate.
void TMailboxGrid::FitColumns() {
    const TCellWidths widths(*this);
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (isColumnHidden(c))
            continue;
        const int content = c == colGlyph ? FaceColumnWidth() : widths.Column(c);
        FWanted[c] = std::max({kGivenWidths[c], horizontalHeader()->sectionSizeHint(c), content});
    }
    ShareRoom();
    const int last = LastShownColumn();
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (!isColumnHidden(c) && c != last)
            setColumnWidth(c, FNeeded[c]);
    }
    FillLastColumn();
}

// Cheaper after one row changed: FWanted can only grow here, so a text that got shorter leaves its
// column as wide as before.
void TMailboxGrid::FitColumnsToRow(int row) {
    if (row < 0 || row >= RowCount())
        return;
    const TCellWidths widths(*this);
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (!isColumnHidden(c))
            FWanted[c] = std::max(FWanted[c], c == colGlyph ? FaceColumnWidth() : widths.Cell(c, row));
    }
    ShareRoom();
    const int last = LastShownColumn();
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (isColumnHidden(c) || c == last)
            continue;
        // Wider where a text grew; an elided column gives up what a wider text elsewhere now takes.
        if (FNeeded[c] > columnWidth(c) || (FNeeded[c] < FWanted[c] && FNeeded[c] < columnWidth(c)))
            setColumnWidth(c, FNeeded[c]);
    }
    FillLastColumn();
}

void TMailboxGrid::SetRoom(int width) {
    // A negative room becomes 0. ShareRoom treats 0 as no limit and hands over FWanted as it is.
    FRoom = std::max(0, width);
    ShareRoom();
    const int last = LastShownColumn();
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (!isColumnHidden(c) && c != last)
            setColumnWidth(c, FNeeded[c]);
    }
    FillLastColumn();
}

void TMailboxGrid::ShareRoom() {
    FNeeded = FWanted;
    if (FRoom <= 0)
        return;
    // The face and the percentage keep their widths; the other columns get at most one common width,
    // the largest that fits, but never less than their given width or their header.
    int kept = 0;
    int widest = 0;
    std::array<int, kMailboxColumnCount> least{};
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (isColumnHidden(c))
            continue;
        if (c == colGlyph || c == colPercent) {
            kept += FWanted[c];
            continue;
        }
        least[c] = std::min(FWanted[c], std::max(kGivenWidths[c], horizontalHeader()->sectionSizeHint(c)));
        widest = std::max(widest, FWanted[c]);
    }
    auto widthAt = [&](int cap, int c) { return std::min(FWanted[c], std::max(cap, least[c])); };
    auto total = [&](int cap) {
        int sum = kept;
        for (int c = 0; c < kMailboxColumnCount; ++c) {
            if (!isColumnHidden(c) && c != colGlyph && c != colPercent)
                sum += widthAt(cap, c);
        }
        return sum;
    };
    // For example: room 500, 90 kept, and two columns wanting 300 and 200 with least widths 100
    // and 70. The full widths need 590, so the search finds the cap 210 (210 + 200 + 90 = 500; 211
    // would need 501), and the columns get 210 and 200.
    if (total(widest) <= FRoom)
        return;
    int low = 0, high = widest;
    while (low < high) {
        // Rounding up keeps low moving, so the loop ends. The total never falls as the cap rises,
        // which makes the search valid. If even a cap of 0 is too wide, every column gets its
        // least width and the room is exceeded.
        const int cap = low + (high - low + 1) / 2;
        if (total(cap) <= FRoom)
            low = cap;
        else
            high = cap - 1;
    }
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (!isColumnHidden(c) && c != colGlyph && c != colPercent)
            FNeeded[c] = widthAt(low, c);
    }
}

int TMailboxGrid::NeededWidth() const {
    int columns = 0;
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (!isColumnHidden(c))
            columns += FNeeded[c];
    }
    // The width the view takes around its viewport, such as the frame and a vertical scroll bar
    // while one shows, plus the shown columns' FNeeded widths.
    return width() - viewport()->width() + columns;
}

int TMailboxGrid::FaceColumnWidth() const {
    // With no rows this is 0, and FitColumns then uses the given width.
    if (RowCount() == 0)
        return 0;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex index = FModel->index(0, colGlyph);
    return itemDelegateForIndex(index)->sizeHint(option, index).width() + (showGrid() ? 1 : 0);
}

// -1 when every column is hidden.
int TMailboxGrid::LastShownColumn() const {
    for (int c = kMailboxColumnCount - 1; c >= 0; --c) {
        if (!isColumnHidden(c))
            return c;
    }
    return -1;
}

void TMailboxGrid::FillLastColumn() {
    const int last = LastShownColumn();
    if (last < 0)
        return;
    int others = 0;
    for (int c = 0; c < kMailboxColumnCount; ++c) {
        if (c != last && !isColumnHidden(c))
            others += columnWidth(c);
    }
    // The last column takes what the viewport leaves, but never less than its FNeeded width. For
    // example, an 800-pixel viewport with 600 pixels of other columns and a need of 133 gives it
    // 200 pixels.
    setColumnWidth(last, std::max(FNeeded[last], viewport()->width() - others));
}

int TMailboxGrid::Row() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

void TMailboxGrid::SetRow(int row) {
    // A row out of range clears the current index.
    if (row < 0 || row >= RowCount()) {
        setCurrentIndex(QModelIndex());
        return;
    }
    // The current column is kept, so moving to another row does not scroll sideways. Without a
    // current index the host column is used.
    const QModelIndex keepColumn =
        FModel->index(row, currentIndex().isValid() ? currentIndex().column() : colHost);
    selectionModel()->setCurrentIndex(keepColumn,
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TMailboxGrid::ScrollToRow(int row) {
    // The row's face, at the left: a long host must not scroll the face and the percentage away.
    if (row >= 0 && row < RowCount())
        scrollTo(FModel->index(row, colGlyph));
}

void TMailboxGrid::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // A left press on a cell takes focus and reports CellClick instead of letting the view change
    // the selection. A press elsewhere, or with another button, goes to QTableView.
    if (event->button() == Qt::LeftButton && index.isValid()) {
        setFocus(Qt::MouseFocusReason);
        emit CellClick(index.column(), index.row());
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void TMailboxGrid::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with the button held would move the current row behind the owner's back.
    if (event->buttons() & Qt::LeftButton) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void TMailboxGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // A left double-click on a cell goes to the owner as CellDblClick instead of to the view.
    if (event->button() == Qt::LeftButton && index.isValid()) {
        emit CellDblClick(index.column(), index.row());
        event->accept();
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

void TMailboxGrid::resizeEvent(QResizeEvent* event) {
    // Called for the viewport's size, which also changes when a scroll bar comes or goes.
    QTableView::resizeEvent(event);
    // Called after the base, so the viewport width it reads is already the new one.
    FillLastColumn();
}
