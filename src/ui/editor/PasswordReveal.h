#pragma once

#include <QObject>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The show/hide button right of the password field and the protection password that guards showing. It
// writes the accounts file once, when the protection is created.
class TPasswordReveal : public QObject {
    Q_OBJECT
public:
    // row: the password field's row, where the eye button goes.
    TPasswordReveal(QWidget* dialog, QLineEdit* password, QHBoxLayout* row);

    // Each opening: the eye button (made at the first one, its keys seen by keyFilter as the other
    // controls' are), and the password masked.
    void PrepareOpening(QObject* keyFilter);
    // The eye button follows the password field: shown exactly when the field is.
    void LayoutPasswordRow();
    // The field's masking and the eye as the state says; the eye's grey follows the dialog's palette.
    void ApplyPasswordVisibility();

private:
    // Tests reach the state that no control shows through it.
    friend class EditorProbe;

    void CreatePasswordToggle(QObject* keyFilter);
    void DrawPasswordEye(bool AVisible);
    void TogglePasswordClick();
    bool AuthorizeReveal();
    bool EnsureRevealProtection();

    QWidget* FDialog;
    QLineEdit* edtPassword;
    QHBoxLayout* FPasswordRow;
    QPushButton* btnTogglePassword = nullptr;
    QLabel* imgTogglePassword = nullptr;
    bool FPasswordVisible = false;
};
