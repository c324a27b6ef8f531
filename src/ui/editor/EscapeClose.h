#pragma once

#include <QObject>
#include <functional>
#include <utility>

class QWidget;

// Escape acts on its release, wherever the focus is in the dialog, but only when its press came there too
// (not the press that closed a message box). Line edits and spin boxes keep their key releases to
// themselves, so it watches the dialog and each control it is installed on.
class TEscapeClose : public QObject {
public:
    TEscapeClose(QWidget* dialog, std::function<void()> onEscape);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> FOnEscape;
    bool FEscapePressed = false;
};
