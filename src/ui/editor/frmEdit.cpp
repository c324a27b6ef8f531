// The account editor: its controls, opening, the copy between account and controls, OK, Cancel, closing,
// keys, help and destruction.
#include "ui/editor/frmEdit.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/TextUtil.h"
#include "ui/common/StatusWidgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

TForm2* Form2 = nullptr;

namespace {

constexpr int kClientWidth = 332;
constexpr int kClientHeight = 444;
constexpr int kMargin = 16;
constexpr int kRowGap = 8;
// The port and time-out fields are this narrow at least.
constexpr int kNarrowWidth = 100;

const QString kCancelledByUser = QStringLiteral("Authorization cancelled by user.");

} // namespace

TForm2::TForm2(QWidget* mainWindow, IShellOpener* shell)
    : QWidget(nullptr, Qt::Window), FShell(shell), FMainWindow(mainWindow) {
    BuildControls();
}

TForm2::~TForm2() {
    FormDestroy();
}

void TForm2::BuildControls() {
    setWindowTitle(QStringLiteral("Add/edit mailbox"));
    // Top to bottom in the design's order; the layouts give every text the room its font needs.
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(kMargin, 12, kMargin, 12);
    form->setSpacing(2);
    // A caption above its field; a field that is not wide keeps its designed least width at the left.
    auto labelled = [&](const char* labelName, const QString& text, QWidget* field, int narrowWidth = 0) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QLatin1String(labelName));
        label->setBuddy(field);
        form->addWidget(label);
        if (narrowWidth > 0) {
            field->setMinimumWidth(narrowWidth);
            field->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
            form->addWidget(field, 0, Qt::AlignLeft);
        } else {
            form->addWidget(field);
        }
        form->addSpacing(kRowGap);
        return label;
    };

    edtHost = new QLineEdit(this);
    labelled("lblHost", QStringLiteral("IMAP server address"), edtHost);
    spnPort = new QSpinBox(this);
    spnPort->setRange(1, 65535);
    spnPort->setValue(993);
    labelled("lblPort", QStringLiteral("port (e.g. 25, 143, 993-5 for SSL)"), spnPort, kNarrowWidth);
    edtUser = new QLineEdit(this);
    labelled("lblUser", QStringLiteral("IMAP user"), edtUser);
    // The password and, right of it, the eye button made at the first opening.
    edtPassword = new QLineEdit(this);
    edtPassword->setEchoMode(QLineEdit::Password);
    lblPassword = new QLabel(QStringLiteral("IMAP password"), this);
    lblPassword->setObjectName(QStringLiteral("Z"));
    lblPassword->setBuddy(edtPassword);
    form->addWidget(lblPassword);
    FPasswordRow = new QHBoxLayout();
    FPasswordRow->setSpacing(4);
    FPasswordRow->addWidget(edtPassword, 1);
    form->addLayout(FPasswordRow);
    form->addSpacing(kRowGap);

    lblSignIn = new QLabel(QStringLiteral(" --- or sign in with... ---"), this);
    lblSignIn->setAlignment(Qt::AlignCenter);
    form->addWidget(lblSignIn);
    auto* signIn = new QHBoxLayout();
    signIn->setSpacing(kRowGap);
    btnGoogle = new QPushButton(QStringLiteral("Google"), this);
    btnYahoo = new QPushButton(QStringLiteral("Yahoo"), this);
    btnMicrosoft = new QPushButton(QStringLiteral("Microsoft"), this);
    btnMicrosoft->setObjectName(QStringLiteral("btnMicrosoft"));
    signIn->addWidget(btnGoogle, 1);
    signIn->addWidget(btnYahoo, 1);
    signIn->addWidget(btnMicrosoft, 1);
    form->addLayout(signIn);
    form->addSpacing(kRowGap);

    spnTimeout = new QSpinBox(this);
    spnTimeout->setRange(1, 60);
    spnTimeout->setValue(15);
    labelled("lblTimeout", QStringLiteral("Timeout in seconds"), spnTimeout, kNarrowWidth);
    edtWebmail = new QLineEdit(this);
    labelled("lblWebmail", QStringLiteral("Webmail site (optional)"), edtWebmail);
    swtSSL = new QCheckBox(QStringLiteral("SSL connection required"), this);
    swtSSL->setChecked(true);
    form->addWidget(swtSSL);
    form->addSpacing(2 * kRowGap);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(kRowGap);
    btnTest = new QPushButton(QStringLiteral("Test"), this);
    auto* btnHelp = new QPushButton(QStringLiteral("Help"), this);
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* b : {btnTest, btnHelp, btnOK, btnCancel})
        buttons->addWidget(b, 1);
    form->addLayout(buttons);
    form->addStretch(1);

    // A turning ring in the middle of the dialog, over the fields, its "stop" button inside.
    AniIndicator1 = new TBusyIndicator(this);
    AniIndicator1->setAutoFillBackground(true);
    AniIndicator1->setAccessibleName(QStringLiteral("Connection test in progress"));
    btnStopTest = new QPushButton(QStringLiteral("stop"), AniIndicator1);
    auto* ring = new QVBoxLayout(AniIndicator1);
    ring->setContentsMargins(20, 20, 20, 20);
    ring->addWidget(btnStopTest, 0, Qt::AlignCenter);
    AniIndicator1->hide();
    btnStopTest->hide();
    btnStopTest->setEnabled(false);

    const std::pair<QWidget*, const char*> names[] = {
        {edtHost, "edtHost"},         {spnPort, "spnPort"},   {edtUser, "edtUser"},
        {edtPassword, "edtPassword"}, {lblSignIn, "Label4"},  {spnTimeout, "spnTimeout"},
        {edtWebmail, "edtWebmail"},   {swtSSL, "swtSSL"},     {btnTest, "btnTest"},
        {btnHelp, "btnHelp"},         {btnOK, "btnOK"},       {btnCancel, "btnCancel"},
        {btnGoogle, "btnGoogle"},     {btnYahoo, "btnYahoo"}, {AniIndicator1, "AniIndicator1"},
        {btnStopTest, "btnStopTest"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(QLatin1String(name));
    // Return presses the focused button, as Space does.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(true);

    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    // The designed client area, or more where the font needs it.
    resize(std::max(kClientWidth, sizeHint().width()), std::max(kClientHeight, sizeHint().height()));
    setMinimumWidth(kClientWidth);

    connect(btnOK, &QPushButton::clicked, this, &TForm2::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TForm2::btnCancelClick);
    connect(btnHelp, &QPushButton::clicked, this, &TForm2::btnHelpClick);
    connect(btnTest, &QPushButton::clicked, this, &TForm2::btnTestClick);
    connect(btnStopTest, &QPushButton::clicked, this, &TForm2::btnStopTestClick);
}

void TForm2::EditAccount(int AIndex) {
    FIndex = AIndex;
    show();
}

void TForm2::FormShow() {
    SetSignInButton(btnGoogle, QStringLiteral("Google"), &TForm2::GoogleSignInClick);
    SetSignInButton(btnYahoo, QStringLiteral("Yahoo"), &TForm2::YahooSignInClick);
    SetSignInButton(btnMicrosoft, QStringLiteral("Microsoft"), &TForm2::MicrosoftSignInClick);
    CreatePasswordToggle();
    FPasswordVisible = false;
    ApplyPasswordVisibility();
    CleanupFinishedOAuthThread();
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
    AniIndicator1->hide();
    btnStopTest->hide();
    btnStopTest->setEnabled(false);

    LogMessage("FormShow: FIndex = " + QString::number(FIndex));
    if (FIndex >= 0 && FIndex < MailAccounts.Count()) {
        AccountToUI(MailAccounts.Get(FIndex));
        LogMessage("FormShow: Loading existing account at index " + QString::number(FIndex));
    } else {
        edtUser->clear();
        edtPassword->clear();
        edtHost->clear();
        spnPort->setValue(993);
        swtSSL->setChecked(true);
        spnTimeout->setValue(5);
        edtWebmail->clear();
        FRefreshToken.clear();
        FOAuth2Provider = 0;
        UpdateOAuthUI();
        edtHost->setFocus();
    }
}

void TForm2::AccountToUI(const TMailAccount& Account) {
    edtHost->setText(TrimControl(Account.Host));
    // The spin boxes keep the value within their range: 90 seconds from an imported file shows as 60.
    spnPort->setValue(Account.Port);
    edtUser->setText(TrimControl(Account.User));
    edtPassword->setText(Account.Password);
    swtSSL->setChecked(Account.SSL_Required);
    spnTimeout->setValue(Account.Timeout_Seconds);
    edtWebmail->setText(TrimControl(Account.Webmail));
    FRefreshToken = Account.RefreshToken;
    const bool grantProvider =
        Account.AuthMethod == amOAuth2 || (!Account.RefreshToken.isEmpty() && Account.OAuth2Provider != 0);
    FOAuth2Provider = grantProvider ? Account.OAuth2Provider : 0;
    UpdateOAuthUI();
    LogMessage("AccountToUI: Loaded " + Account.Host + " into edit form");
}

TMailAccount TForm2::AccountFromControls() const {
    TMailAccount account = TMailAccount::Zero();
    account.Host = edtHost->text();
    account.User = edtUser->text();
    account.Password = edtPassword->text();
    account.Webmail = edtWebmail->text();
    account.Port = spnPort->value();
    account.Timeout_Seconds = spnTimeout->value();
    account.SSL_Required = swtSSL->isChecked();
    account.KBUsed = 0;
    account.KBMax = 0;
    if (HoldsGrant()) {
        account.AuthMethod = amOAuth2;
        account.OAuth2Provider = FOAuth2Provider;
    } else {
        account.AuthMethod = amPassword;
        account.OAuth2Provider = opNone;
    }
    account.RefreshToken = FRefreshToken;
    return account;
}

void TForm2::UIToAccount(TMailAccount& Account) const {
    TMailAccount built = AccountFromControls();
    // An edit keeps the last quota reading of the account.
    if (FIndex >= 0 && FIndex < MailAccounts.Count()) {
        const TMailAccount current = MailAccounts.Get(FIndex);
        built.KBUsed = current.KBUsed;
        built.KBMax = current.KBMax;
    }
    LogMessage("UIToAccount: Saved " + built.Host + " from edit form");
    Account = built;
}

void TForm2::btnOKClick() {
    if (FTesting) {
        ShowMessage(QStringLiteral("Please wait for the test to complete or stop it first."));
        return;
    }
    if (TrimControl(edtHost->text()).isEmpty()) {
        ShowMessage(QStringLiteral("Host cannot be empty!"));
        edtHost->setFocus();
        return;
    }
    if (TrimControl(edtUser->text()).isEmpty()) {
        ShowMessage(QStringLiteral("User cannot be empty!"));
        edtUser->setFocus();
        return;
    }
    if (!HoldsGrant() && TrimControl(edtPassword->text()).isEmpty()) {
        ShowMessage(QStringLiteral("Enter a password or sign in with Google/Yahoo!"));
        edtPassword->setFocus();
        return;
    }
    TMailAccount account;
    try {
        UIToAccount(account);
    } catch (const std::exception& e) {
        // Nothing is stored; the dialog stays open with what was typed.
        LogMessage("btnOKClick: " + ExceptionMessage(e), TLogLevel::Error);
        return;
    }
    if (FIndex == -1) {
        LogMessage("Adding new account: " + account.Host);
        MailAccounts.Add(account);
    } else if (FIndex >= 0 && FIndex < MailAccounts.Count()) {
        LogMessage("Updating account at index " + QString::number(FIndex) + ": " + account.Host);
        MailAccounts.Set(FIndex, account);
    }
    HideAndShowMainWindow();
}

void TForm2::btnCancelClick() {
    if (FTesting)
        StopTest();
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
    HideAndShowMainWindow();
}

void TForm2::HideAndShowMainWindow() {
    hide();
    if (FMainWindow) {
        FMainWindow->show();
        FMainWindow->activateWindow();
    }
}

bool TForm2::FormCloseQuery() {
    if (FTesting) {
        StopTest();
        return false;
    }
    btnCancelClick();
    return false;
}

void TForm2::FormKeyUp(int key) {
    if (key == Qt::Key_Escape)
        close();
}

void TForm2::swtSSLKeyUp(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        swtSSL->toggle();
        break;
    case Qt::Key_Left:
        swtSSL->setChecked(true);
        break;
    case Qt::Key_Right:
        swtSSL->setChecked(false);
        break;
    default:
        break;
    }
}

void TForm2::btnHelpClick() {
    const QStringList lines{
        QStringLiteral("Authentication methods:"),
        QString(),
        QStringLiteral("PASSWORD: Use an app-specific password."),
        "- Gmail: " + AppConfig()->About.AppPasswordHelpUrl,
        QStringLiteral("- Yahoo: Create a \"Desktop app\" password in account security"),
        QString(),
        QStringLiteral("OAUTH2: Click \"Google\", \"Yahoo\" or \"Microsoft\" below the password."),
        QStringLiteral("A browser window will open for you to sign in and grant access."),
        QStringLiteral("Yahoo may ask you to paste the authorization code back into Qiv2."),
        QStringLiteral(
            "For Yahoo Mail scopes, the Yahoo Developer app must usually be an Installed Application "
            "and have the required Mail permissions/Developer Access enabled."),
    };
    ShowMessage(lines.join('\n'));
}

void TForm2::FormDestroy() {
    if (FDestroyed)
        return;
    FDestroyed = true;
    StopTest();
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
    WaitForOAuthThreadToFinish(OAuthDestroyWaitMs);
    // A worker still running (a slow token request) holds only its run; it frees its thread when it ends.
    if (QThread* running = std::exchange(FOAuthThread, nullptr)) {
        connect(running, &QThread::finished, running, &QObject::deleteLater);
        if (running->isFinished()) {
            running->wait();
            delete running;
        }
    }
    FOAuthCancelEvent.reset();
}

void TForm2::ShowMessage(const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Qiv2"), text, QMessageBox::Ok, this);
    box.exec();
}

void TForm2::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the program's own showings; a window manager restoring the window is not one.
    if (!event->spontaneous())
        FormShow();
}

void TForm2::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

bool TForm2::EscapeKey(QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Escape)
        return false;
    if (key->isAutoRepeat())
        return true;
    if (event->type() == QEvent::KeyPress) {
        FEscapePressed = true;
    } else if (FEscapePressed) {
        FEscapePressed = false;
        FormKeyUp(Qt::Key_Escape);
    }
    return true;
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    if (!EscapeKey(event))
        QWidget::keyPressEvent(event);
}

void TForm2::keyReleaseEvent(QKeyEvent* event) {
    if (!EscapeKey(event))
        QWidget::keyReleaseEvent(event);
}

void TForm2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int side = std::max(110, AniIndicator1->minimumSizeHint().width());
    AniIndicator1->setFixedSize(side, side);
    AniIndicator1->move((width() - side) / 2, (height() - side) / 2);
}

void TForm2::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The eye's grey follows the palette (a dark one from the desktop).
    if (event->type() == QEvent::PaletteChange)
        ApplyPasswordVisibility();
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    // Line edits and spin boxes keep their key releases to themselves; Escape is the dialog's.
    if (watched != this && EscapeKey(event))
        return true;
    // The switch's keys are its own (Left on, Right off), in place of the check box's focus moves and its
    // Space click on release.
    if (watched == swtSSL && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Left:
        case Qt::Key_Right:
            if (event->type() == QEvent::KeyRelease && !key->isAutoRepeat())
                swtSSLKeyUp(key->key());
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}
