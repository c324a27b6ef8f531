#pragma once

#include "model/MailboxColumns.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <array>
#include <functional>

// Faces by index "0", "1", "2": smile_green, smile_yellow, smile_red, drawn from the SVGs in the resources.
class TSmileyImages {
public:
    static const TSmileyImages& Instance();
    // Null for an index outside 0..2.
    QPixmap Face(int index) const;

private:
    TSmileyImages();
    std::array<QPixmap, 3> FFaces;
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

// Paints the multi-selection and the warning colours of the percent column.
class TMailboxGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    struct TLook {
        QColor background; // invalid: the grid's own
        QColor text;       // invalid: the grid's own
        bool bold = false;
    };
    // rowMultiSelected: whether a row is in the multi-selection.
    TMailboxGridDelegate(std::function<bool(int)> rowMultiSelected, QObject* parent = nullptr);

    // How a cell differs from the grid's normal drawing. currentRow: the grid draws it as its selected row.
    TLook Look(const QModelIndex& index, bool currentRow) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    std::function<bool(int)> FRowMultiSelected;
};

// The grid view: reports left clicks and double clicks on cells and leaves the selection rules to its
// owner; moving the current row with the keyboard stays the view's own. Its shown columns are at least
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

signals:
    void CellClick(int column, int row);
    void CellDblClick(int column, int row);

protected:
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

    TMailboxGridModel* FModel;
    // What each column's texts need, never less than its given width.
    std::array<int, kMailboxColumnCount> FWanted;
    // What each column gets: its want, or less where the room is short.
    std::array<int, kMailboxColumnCount> FNeeded;
    int FRoom = 0;
};
