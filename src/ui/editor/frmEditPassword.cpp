// The show/hide button of the password field and the protection password that guards showing.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Scrambler.h"
#include "storage/TextUtil.h"
#include "ui/editor/frmEdit.h"
#include "ui/common/Contrast.h"

#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace {

constexpr QRgb kEyeColour = 0xFF5A5A5A;
constexpr qreal kEyeStroke = 1.5;

} // namespace

// Builds the toggle once: a second call returns at once because btnTogglePassword is already set.
// The icon label is a child of the button and lets mouse events through, so a click on the eye
// reaches the button. After the button is added to the password row, it comes right after the
// field in the tab order, its visibility is matched to the field's, and the icon is drawn for the
// current state.
void TForm2::CreatePasswordToggle() {
    if (btnTogglePassword)
        return;
    btnTogglePassword = new QPushButton(this);
    btnTogglePassword->setObjectName(QStringLiteral("btnTogglePassword"));
    // The 18x18 label sits at (5,2) inside this 28x22 button, which leaves a 5-pixel margin on
    // each side and 2 above and below, so the icon is centred.
    btnTogglePassword->setFixedSize(28, 22);
    // In the tab order, so that the keyboard reaches it too (Space or Return toggles).
    btnTogglePassword->setFocusPolicy(Qt::StrongFocus);
    btnTogglePassword->setAutoDefault(true);
    // Every event of the button passes first through this form's eventFilter.
    btnTogglePassword->installEventFilter(this);
    imgTogglePassword = new QLabel(btnTogglePassword);
    imgTogglePassword->setObjectName(QStringLiteral("imgTogglePassword"));
    imgTogglePassword->setGeometry(5, 2, 18, 18);
    imgTogglePassword->setAttribute(Qt::WA_TransparentForMouseEvents);
    imgTogglePassword->setScaledContents(true);
    connect(btnTogglePassword, &QPushButton::clicked, this, &TForm2::TogglePasswordClick);
    FPasswordRow->addWidget(btnTogglePassword, 0, Qt::AlignVCenter);
    setTabOrder(edtPassword, btnTogglePassword);
    LayoutPasswordRow();
    ApplyPasswordVisibility();
}

// The toggle is hidden while edtPassword is hidden and shown otherwise. Before
// CreatePasswordToggle has run, this does nothing.
void TForm2::LayoutPasswordRow() {
    if (btnTogglePassword)
        btnTogglePassword->setVisible(!edtPassword->isHidden());
}

// The echo mode is set even when there is no button, so FPasswordVisible alone decides the
// masking. The tooltip, accessible names and icon change only once the button exists. The hint
// names what a click would do, so it reads "Hide password" while the password is shown.
void TForm2::ApplyPasswordVisibility() {
    edtPassword->setEchoMode(FPasswordVisible ? QLineEdit::Normal : QLineEdit::Password);
    if (!btnTogglePassword)
        return;
    const QString hint = FPasswordVisible ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    btnTogglePassword->setToolTip(hint);
    btnTogglePassword->setAccessibleName(hint);
    imgTogglePassword->setAccessibleName(hint);
    DrawPasswordEye(FPasswordVisible);
}

void TForm2::DrawPasswordEye(bool AVisible) {
    if (!imgTogglePassword)
        return;
    // Drawn at the screen's pixel density, so that it stays sharp at any scale.
    const qreal scale = std::max<qreal>(1, devicePixelRatioF());
    QImage image(QSize(18, 18) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    // The designed grey where it reads on the button, a shade of it that does on other palettes.
    // The dialog's palette: at a change the button's follows only after the dialog has seen it.
    const QColor button = palette().color(QPalette::Button);
    QColor colour = ReadableShade(QColor::fromRgba(kEyeColour), button);
    if (!colour.isValid())
        colour = BlackOrWhiteOn(button);
    QPainter painter;
    // If begin fails, the image stays fully transparent and is still set, so the label shows an
    // empty icon.
    if (painter.begin(&image)) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, kEyeStroke, Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        // The outline is a 14x10 ellipse and the pupil is a filled 4x4 circle. Both are centred at
        // (9,9), the middle of the 18x18 image.
        painter.drawEllipse(QRectF(QPointF(2, 4), QPointF(16, 14)));
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(QPointF(7, 7), QPointF(11, 11)));
        if (!AVisible) {
            // Masked: the eye crossed out.
            painter.setPen(QPen(colour, kEyeStroke, Qt::SolidLine));
            // The cross line runs from the lower-left corner to the upper-right one, one pixel
            // short of each edge of the outline.
            painter.drawLine(QPointF(3, 15), QPointF(15, 3));
        }
        painter.end();
    }
    imgTogglePassword->setPixmap(QPixmap::fromImage(image));
}

// Hiding never asks for anything. Only showing goes through AuthorizeReveal, and when that
// refuses, neither the state nor the display changes.
void TForm2::TogglePasswordClick() {
    if (FPasswordVisible) {
        FPasswordVisible = false;
    } else {
        if (!AuthorizeReveal())
            return;
        FPasswordVisible = true;
    }
    ApplyPasswordVisibility();
}

// On first use, EnsureRevealProtection creates the protection password and then this method asks
// for it once more, so the user types it three times. Cancelling any prompt returns false without
// a message.
bool TForm2::AuthorizeReveal() {
    if (!EnsureRevealProtection())
        return false;
    QString entered;
    if (!PromptMasked(QStringLiteral("Unlock password"),
                      QStringLiteral("Enter the protection password to show this mailbox password"), entered))
        return false;
    if (!VerifyProtectionPassword(entered)) {
        ShowMessage(QStringLiteral("Incorrect protection password."));
        return false;
    }
    return true;
}

// Returns true at once when a protection password already exists. A new one is rejected only if it
// is empty after TrimControl, but the untrimmed text is what gets stored. The confirmation must
// match it exactly, character for character.
bool TForm2::EnsureRevealProtection() {
    if (IsProtectionPasswordSet())
        return true;
    QString first;
    if (!PromptMasked(QStringLiteral("Protect passwords"),
                      QStringLiteral("Create a protection password for showing mailbox passwords"), first))
        return false;
    if (TrimControl(first).isEmpty()) {
        ShowMessage(QStringLiteral("Protection password cannot be empty."));
        return false;
    }
    QString second;
    if (!PromptMasked(QStringLiteral("Protect passwords"), QStringLiteral("Confirm the protection password"),
                      second))
        return false;
    if (first != second) {
        ShowMessage(QStringLiteral("The protection passwords do not match."));
        return false;
    }
    // The setting's earlier value is kept so that a failed save can put it back.
    const QString previous = TheSettings.PasswordViewProtectionPassword;
    SetProtectionPassword(first);
    try {
        SaveAccountsToFile(GetAccountsFilePath());
    } catch (const std::exception& e) {
        // A protection only in memory would hold for this run alone: nothing is set until it is on disk.
        TheSettings.PasswordViewProtectionPassword = previous;
        const QString message = ExceptionMessage(e);
        LogMessage("EnsureRevealProtection: could not save the accounts file: " + message, TLogLevel::Error);
        ShowMessage("Could not save the accounts file: " + message);
        return false;
    }
    LogMessage(QStringLiteral("Password reveal protection enabled."));
    return true;
}

// Opens a modal, masked dialog that starts empty. On cancel, Value is cleared and the method
// returns false. When the user confirms an empty field, it returns true with an empty Value, which
// each caller then checks for itself.
bool TForm2::PromptMasked(const QString& Caption, const QString& Prompt, QString& Value) {
    QInputDialog dialog(this);
    dialog.setWindowTitle(Caption);
    dialog.setLabelText(Prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setTextValue(QString());
    const bool confirmed = dialog.exec() == QDialog::Accepted;
    Value = confirmed ? dialog.textValue() : QString();
    return confirmed;
}
