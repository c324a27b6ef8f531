/*
 * Two status-bar widgets that paint themselves. TStatusText keeps the latest text and limits
 * repaints with a single-shot 100 ms timer. A change while the timer is idle repaints at once and
 * starts the timer. A change while it runs only sets a pending flag, which the timeout turns into
 * one repaint and a restarted timer. TBusyIndicator advances a step counter on a 125 ms timer that
 * runs only while it is shown, and paints an arc turned by that step.
 */
#include "ui/common/StatusWidgets.h"

#include <QPainter>
#include <QTimer>

TStatusText::TStatusText(const QString& text, QWidget* parent)
    : QWidget(parent), FText(text), FRepaintTimer(new QTimer(this)) {
    // The text as its accessible name: a screen reader hears "Ready" and the progress of a refresh.
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    FRepaintTimer->setSingleShot(true);
    FRepaintTimer->setInterval(100);
    // The timer restarts only after a pending repaint, which keeps the gap between paints.
    // Otherwise it stays stopped, so the next setText paints at once.
    connect(FRepaintTimer, &QTimer::timeout, this, [this] {
        if (!FRepaintPending)
            return;
        FRepaintPending = false;
        update();
        FRepaintTimer->start();
    });
}

void TStatusText::setText(const QString& text) {
    if (text == FText)
        return;
    FText = text;
    setAccessibleName(text);
    // Three changes within 100 ms: the first is painted at once, the others only mark a repaint as
    // pending, and the timeout paints the last.
    if (FRepaintTimer->isActive()) {
        FRepaintPending = true;
        return;
    }
    update();
    FRepaintTimer->start();
}

QSize TStatusText::sizeHint() const {
    // One line of text plus 4 pixels high.
    return {200, fontMetrics().height() + 4};
}

QSize TStatusText::minimumSizeHint() const {
    // A minimum width of zero lets the layout squeeze the widget; paintEvent elides the text to
    // fit.
    return {0, fontMetrics().height() + 4};
}

void TStatusText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // 2 pixels kept clear at the left and right edges.
    const QRect box = rect().adjusted(2, 0, -2, 0);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(FText, Qt::ElideRight, box.width()));
}

TBusyIndicator::TBusyIndicator(QWidget* parent) : QWidget(parent), FTimer(new QTimer(this)) {
    setFixedSize(sizeHint());
    FTimer->setInterval(125);
    connect(FTimer, &QTimer::timeout, this, [this] {
        // Eight steps of 45 degrees make a full turn every 8 × 125 = 1000 ms.
        FStep = (FStep + 1) % 8;
        update();
    });
}

void TBusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
    painter.setPen(QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap));
    // The inset keeps the 2.5-pixel pen inside the widget.
    const QRectF box = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    // Angles in 1/16 degree, counter-clockwise: a 270 degree arc turning clockwise in eighths.
    painter.drawArc(box, -FStep * 45 * 16, 270 * 16);
}

void TBusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timer runs only while the widget is visible, so a hidden indicator causes no repaints.
    FTimer->start();
}

void TBusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FTimer->stop();
}
