#pragma once

#include "model/MailboxColumns.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <array>
#include <functional>

// Faces by index "0", "1", "2": smile_green, smile_yellow, smile_red, drawn from the SVGs in the resources at
// whatever size and pixel density they are shown.
class TSmileyImages {
public:
    static const TSmileyImages& Instance();
    // Null for an index outside 0..2.
    QIcon Face(int index) const;
    // The face's state in words, for those who cannot see it: "OK", "warning", "critical".
    static QString StateText(int index);

private:
    TSmileyImages();
    std::array<QIcon, 3> FFaces;
};

// The grid's cells as texts, as the grid's routines write and read them. Column 0 holds the face
// index and shows the face picture.
class TMailboxGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TMailboxGridModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    int RowCount() const { return int(FRows.size()); }
    QString Cells(int column, int row) const;
    void SetCells(int column, int row, const QString& text);
    QString HeaderText(int column) const;

    // Cell changes between these reach the view as one change of the cells they span, so it repaints
    // them once and nothing else; after EndUpdate(kLater) only once the current burst of changes is
    // over (Cells() has the new texts at once either way).
    enum TNotify { kNow, kLater };
    void BeginUpdate();
    void EndUpdate(TNotify notify = kNow);

    // Each row's tooltip (plain lines, shown as they are), asked for when the pointer rests on the row.
    void SetToolTipSource(std::function<QStringList(int row)> source) { FToolTipSource = std::move(source); }

    // A whole rebuild: Clear, AppendRow..., then EndRebuild, which tells the view once.
    void BeginRebuild();
    void AppendRow(const std::array<QString, kMailboxColumnCount>& cells);
    void EndRebuild();

private:
    QList<std::array<QString, kMailboxColumnCount>> FRows;
    std::function<QStringList(int row)> FToolTipSource;
    bool FRebuilding = false;
    void NotifyChanged();

    int FUpdateDepth = 0;
    QRect FChanged; // rows and columns changed and not yet told to the view
    QTimer* FNotifyTimer;
};

// Paints the multi-selection and the warning colours of the percent column, and the faces as they are (a
// selected row's face is not tinted). A warning percentage keeps its colour's meaning on every background of
// the palette in use: in the designed colour where that reads well, else in a darker or lighter shade of it,
// and on a background where no shade of it reads (the selection) as a badge of that colour.
class TMailboxGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    struct TLook {
        QColor background; // a multi-selected row's fill over the grid's own; invalid: none
        QColor warning;    // the percentage's designed warning colour (yellow or red); invalid: none
        QColor text;       // the text's colour where it is not the grid's own; invalid: the grid's own
        QColor badge;      // valid: the text sits on a badge of this colour
        QColor backdrop;   // what the text is read against: the badge, the selection or the row
        bool bold = false;
    };
    // rowMultiSelected: whether a row is in the multi-selection.
    TMailboxGridDelegate(std::function<bool(int)> rowMultiSelected, QObject* parent = nullptr);

    // How a cell differs from the grid's normal drawing, for the state and palette the option carries (the
    // grid's current row is drawn selected).
    TLook Look(const QModelIndex& index, const QStyleOptionViewItem& option) const;
    static bool Bold(const QModelIndex& index);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    std::function<bool(int)> FRowMultiSelected;
};

// The grid view: reports left clicks and double clicks on cells and leaves the selection rules to its
// owner; moving the current row with the keyboard stays the view's own, but for the keys that change the
// multi-selection (Shift or Ctrl with a move, Ctrl+Space), Return (check the row) and the context-menu key,
// which it reports. Tab leaves it. Empty, it says how to add a mailbox. Its shown columns are at least
// their given widths, wider where their header or a cell needs it in the font in use, and the last shown
// column takes the rest of the view. Given a room, the columns together fit in it: the widest texts give
// way first and are elided, the face and the percentage never.
class TMailboxGrid : public QTableView {
    Q_OBJECT
public:
    explicit TMailboxGrid(QWidget* parent = nullptr);

    TMailboxGridModel* Model() const { return FModel; }
    int RowCount() const { return FModel->RowCount(); }
    QString Cells(int column, int row) const { return FModel->Cells(column, row); }
    void SetCells(int column, int row, const QString& text) { FModel->SetCells(column, row, text); }
    // The current row, -1 when none.
    int Row() const;
    void SetRow(int row);
    void ScrollToRow(int row);

    // Every shown column to the width its header and all its cells need (after a rebuild).
    void FitColumns();
    // Widens the shown columns that one row's cells no longer fit (after a row's cells changed).
    void FitColumnsToRow(int row);
    // The view's width that shows every shown column whole, frame and vertical scroll bar included.
    int NeededWidth() const;
    // The widest the columns may be together (the view as wide as the screen lets the window be); 0 for no
    // limit.
    void SetRoom(int width);
    // What the empty grid shows; empty while there are rows.
    QString EmptyHint() const;

signals:
    void CellClick(int column, int row);
    void CellDblClick(int column, int row);
    // Return on the current row.
    void RowActivated(int row);
    // Ctrl+Space on the current row.
    void RowToggled(int row);
    // The current row moved by Shift (extend: true) or Ctrl with a move key.
    void RowMoved(int row, bool extend);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the face column's cells need: every face is the same picture.
    int FaceColumnWidth() const;
    int LastShownColumn() const;
    // The last shown column: its own need or what the other columns leave of the view, whichever is more.
    void FillLastColumn();
    // FNeeded from FWanted within the room.
    void ShareRoom();
    // The hint as the grid's accessible description, while it is shown.
    void UpdateEmptyHint();

    TMailboxGridModel* FModel;
    // What each column's texts need, never less than its given width.
    std::array<int, kMailboxColumnCount> FWanted;
    // What each column gets: its want, or less where the room is short.
    std::array<int, kMailboxColumnCount> FNeeded;
    int FRoom = 0;
};
