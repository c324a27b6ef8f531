#pragma once

#include <QWidget>

class QTimer;

// The status bar's text. During a refresh it changes with every account, and every change shown would be
// a repaint of the window's status bar while the worker shares the processor with it: text() follows
// setText() at once, the screen at most every 100 ms (a first change shows at once). Its accessible name is
// its text.
class TStatusText : public QWidget {
    Q_OBJECT
public:
    explicit TStatusText(const QString& text, QWidget* parent = nullptr);
    QString text() const { return FText; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString FText;
    QTimer* FRepaintTimer;
    bool FRepaintPending = false;
};

// A small turning arc while a refresh runs, repainted a few times a second: the refresh worker shares the
// processor with it.
class TBusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TBusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* FTimer;
    int FStep = 0;
};
