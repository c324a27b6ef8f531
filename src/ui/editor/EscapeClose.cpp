/*
 * Turns the Escape key into the callback given at construction, with the filter installed on the
 * dialog. It swallows every Escape press and release, and drops auto-repeats. The callback runs
 * only on a release whose press this filter saw.
 */
#include "ui/editor/EscapeClose.h"

#include <QKeyEvent>
#include <QWidget>

TEscapeClose::TEscapeClose(QWidget* dialog, std::function<void()> onEscape)
    : QObject(dialog), FOnEscape(std::move(onEscape)) {
    dialog->installEventFilter(this);
}

bool TEscapeClose::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Escape)
        return QObject::eventFilter(watched, event);
    if (key->isAutoRepeat())
        return true;
    if (event->type() == QEvent::KeyPress) {
        FEscapePressed = true;
    } else if (FEscapePressed) {
        FEscapePressed = false;
        FOnEscape();
    }
    return true;
}
