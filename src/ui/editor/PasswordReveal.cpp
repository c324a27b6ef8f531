// The show/hide button of the password field and the protection password that guards showing.
#include "ui/editor/PasswordReveal.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Scrambler.h"
#include "storage/TextUtil.h"
#include "ui/common/Contrast.h"
#include "ui/editor/EditorPrompts.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace {

// The eye's designed colour as opaque ARGB. DrawPasswordEye adapts it to the button's colour.
constexpr QRgb kEyeColour = 0xFF5A5A5A;
// Pen width in the 18 by 18 logical units of the eye image.
constexpr qreal kEyeStroke = 1.5;

} // namespace

TPasswordReveal::TPasswordReveal(QWidget* dialog, QLineEdit* password, QHBoxLayout* row)
    : QObject(dialog), FDialog(dialog), edtPassword(password), FPasswordRow(row) {}

// Every opening starts masked, so a password shown during the previous opening is hidden again.
void TPasswordReveal::PrepareOpening(QObject* keyFilter) {
    CreatePasswordToggle(keyFilter);
    FPasswordVisible = false;
    ApplyPasswordVisibility();
}

void TPasswordReveal::CreatePasswordToggle(QObject* keyFilter) {
    // Made only once; later openings reuse the button and its connection.
    if (btnTogglePassword)
        return;
    btnTogglePassword = new QPushButton(FDialog);
    btnTogglePassword->setObjectName(QStringLiteral("btnTogglePassword"));
    // 28 by 22 fits the 18 by 18 image placed at (5, 2), leaving 5 pixels left and right and 2
    // above and below.
    btnTogglePassword->setFixedSize(28, 22);
    // In the tab order, so that the keyboard reaches it too (Space or Return toggles).
    btnTogglePassword->setFocusPolicy(Qt::StrongFocus);
    // With the focus on it, Return clicks it just as Space does.
    btnTogglePassword->setAutoDefault(true);
    btnTogglePassword->installEventFilter(keyFilter);
    imgTogglePassword = new QLabel(btnTogglePassword);
    imgTogglePassword->setObjectName(QStringLiteral("imgTogglePassword"));
    imgTogglePassword->setGeometry(5, 2, 18, 18);
    // Clicks pass through the image to the button beneath it.
    imgTogglePassword->setAttribute(Qt::WA_TransparentForMouseEvents);
    imgTogglePassword->setScaledContents(true);
    connect(btnTogglePassword, &QPushButton::clicked, this, &TPasswordReveal::TogglePasswordClick);
    FPasswordRow->addWidget(btnTogglePassword, 0, Qt::AlignVCenter);
    // The button follows the password field directly in the tab order.
    QWidget::setTabOrder(edtPassword, btnTogglePassword);
    LayoutPasswordRow();
    ApplyPasswordVisibility();
}

void TPasswordReveal::LayoutPasswordRow() {
    // isHidden reports an explicit hide, so this works before the dialog is shown, when isVisible
    // would be false for every field.
    if (btnTogglePassword)
        btnTogglePassword->setVisible(!edtPassword->isHidden());
}

void TPasswordReveal::ApplyPasswordVisibility() {
    edtPassword->setEchoMode(FPasswordVisible ? QLineEdit::Normal : QLineEdit::Password);
    // The masking applies even before the button exists; only the hint and the eye need the
    // button.
    if (!btnTogglePassword)
        return;
    const QString hint = FPasswordVisible ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    btnTogglePassword->setToolTip(hint);
    btnTogglePassword->setAccessibleName(hint);
    imgTogglePassword->setAccessibleName(hint);
    DrawPasswordEye(FPasswordVisible);
}

void TPasswordReveal::DrawPasswordEye(bool AVisible) {
    if (!imgTogglePassword)
        return;
    // Drawn at the screen's pixel density, so that it stays sharp at any scale.
    const qreal scale = std::max<qreal>(1, FDialog->devicePixelRatioF());
    // Scale times 18 device pixels each way, e.g. 27 by 27 at a ratio of 1.5, while painting uses
    // 18 by 18 logical coordinates.
    QImage image(QSize(18, 18) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    // The designed grey where it reads on the button, a shade of it that does on other palettes.
    // The dialog's palette: at a change the button's follows only after the dialog has seen it.
    const QColor button = FDialog->palette().color(QPalette::Button);
    QColor colour = ReadableShade(QColor::fromRgba(kEyeColour), button);
    // An invalid result from ReadableShade falls back to black or white against the button colour.
    if (!colour.isValid())
        colour = BlackOrWhiteOn(button);
    QPainter painter;
    if (painter.begin(&image)) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, kEyeStroke, Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        // The outline is 14 by 10 units, and the pupil is 4 by 4, centred at (9, 9).
        painter.drawEllipse(QRectF(QPointF(2, 4), QPointF(16, 14)));
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(QPointF(7, 7), QPointF(11, 11)));
        if (!AVisible) {
            // Masked: the eye crossed out.
            painter.setPen(QPen(colour, kEyeStroke, Qt::SolidLine));
            // The stroke runs from lower left to upper right across the eye.
            painter.drawLine(QPointF(3, 15), QPointF(15, 3));
        }
        painter.end();
    }
    imgTogglePassword->setPixmap(QPixmap::fromImage(image));
}

void TPasswordReveal::TogglePasswordClick() {
    // Masking again never asks; showing asks for the protection password every time.
    if (FPasswordVisible) {
        FPasswordVisible = false;
    } else {
        if (!AuthorizeReveal())
            return;
        FPasswordVisible = true;
    }
    ApplyPasswordVisibility();
}

// When no protection exists yet, the user first creates one and then still enters it once more to
// show the password.
bool TPasswordReveal::AuthorizeReveal() {
    if (!EnsureRevealProtection())
        return false;
    QString entered;
    if (!PromptMasked(FDialog, QStringLiteral("Unlock password"),
                      QStringLiteral("Enter the protection password to show this mailbox password"), entered))
        return false;
    // VerifyProtectionPassword decides; a wrong entry leaves the field masked.
    if (!VerifyProtectionPassword(entered)) {
        ShowMessage(FDialog, QStringLiteral("Incorrect protection password."));
        return false;
    }
    return true;
}

// A cancel, an empty entry, a mismatch or a failed save each return false and leave no new
// protection.
bool TPasswordReveal::EnsureRevealProtection() {
    if (IsProtectionPasswordSet())
        return true;
    QString first;
    if (!PromptMasked(FDialog, QStringLiteral("Protect passwords"),
                      QStringLiteral("Create a protection password for showing mailbox passwords"), first))
        return false;
    // Only the emptiness test uses the trimmed text; the untrimmed entry is what gets confirmed
    // and stored.
    if (TrimControl(first).isEmpty()) {
        ShowMessage(FDialog, QStringLiteral("Protection password cannot be empty."));
        return false;
    }
    QString second;
    if (!PromptMasked(FDialog, QStringLiteral("Protect passwords"),
                      QStringLiteral("Confirm the protection password"), second))
        return false;
    if (first != second) {
        ShowMessage(FDialog, QStringLiteral("The protection passwords do not match."));
        return false;
    }
    // The setting that the catch puts back if the accounts file cannot be written.
    const QString previous = TheSettings.PasswordViewProtectionPassword;
    SetProtectionPassword(first);
    try {
        SaveAccountsToFile(GetAccountsFilePath());
    } catch (const std::exception& e) {
        // A protection only in memory would hold for this run alone: nothing is set until it is on disk.
        TheSettings.PasswordViewProtectionPassword = previous;
        const QString message = ExceptionMessage(e);
        LogMessage("EnsureRevealProtection: could not save the accounts file: " + message, TLogLevel::Error);
        ShowMessage(FDialog, "Could not save the accounts file: " + message);
        return false;
    }
    LogMessage(QStringLiteral("Password reveal protection enabled."));
    return true;
}
