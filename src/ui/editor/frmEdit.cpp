// The account editor: builds its parts, the opening, OK, Cancel, closing, help and destruction.
#include "ui/editor/frmEdit.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "ui/editor/AccountForm.h"
#include "ui/editor/ConnectionTest.h"
#include "ui/editor/EditorPrompts.h"
#include "ui/editor/EscapeClose.h"
#include "ui/editor/PasswordReveal.h"
#include "ui/editor/SignIn.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

// Null until whoever creates the editor assigns it; nothing in this file sets it, so readers must
// allow for null.
TForm2* Form2 = nullptr;

namespace {

// The designed client size: resize takes the larger of this and the size hint per axis, so a hint
// of 360×400 gives a 360×444 window, and 300×500 gives 332×500.
constexpr int kClientWidth = 332;
constexpr int kClientHeight = 444;
constexpr int kMargin = 16;
constexpr int kRowGap = 8;

} // namespace

// A parentless top-level window, so the main window does not own it; FMainWindow is a QPointer and
// turns null if the main window is deleted, which HideAndShowMainWindow checks.
TForm2::TForm2(QWidget* mainWindow, IShellOpener* shell)
    : QWidget(nullptr, Qt::Window), FMainWindow(mainWindow) {
    BuildControls(shell);
}

// Does nothing when the owner already called FormDestroy, because FDestroyed guards it.
TForm2::~TForm2() {
    FormDestroy();
}

void TForm2::BuildControls(IShellOpener* shell) {
    setWindowTitle(QStringLiteral("Add/edit mailbox"));
    // Top to bottom in the design's order; the layouts give every text the room its font needs.
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(kMargin, 12, kMargin, 12);
    form->setSpacing(2);
    // The sign-in area is added between the account form's upper and lower fields, so the order of
    // these three Build calls fixes where it appears.
    FAccount = new TAccountForm(this);
    FAccount->BuildUpperFields(form);
    FSignIn = new TSignIn(this, *FAccount, shell);
    FSignIn->Build(form);
    FAccount->BuildLowerFields(form);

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
    // The object names equal the member names, so the buttons can be found by name.
    const std::pair<QPushButton*, const char*> names[] = {
        {btnTest, "btnTest"}, {btnHelp, "btnHelp"}, {btnOK, "btnOK"}, {btnCancel, "btnCancel"}};
    for (const auto& [button, name] : names)
        button->setObjectName(QLatin1String(name));

    FTest = new TConnectionTest(this);
    FTest->BuildIndicator();
    // Needs the password field and row, so it must come after the account form has built its
    // fields.
    FReveal = new TPasswordReveal(this, FAccount->PasswordField(), FAccount->PasswordRow());

    // Return presses the focused button, as Space does.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(true);
    // Escape ends up in close(), which goes through closeEvent and FormCloseQuery like the
    // window's close button.
    FEscape = new TEscapeClose(this, [this] { FormKeyUp(Qt::Key_Escape); });
    // Only widgets that exist at this point get the filter; a child created later would not react
    // to Escape.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(FEscape);

    // The designed client area, or more where the font needs it.
    resize(std::max(kClientWidth, sizeHint().width()), std::max(kClientHeight, sizeHint().height()));
    setMinimumWidth(kClientWidth);

    connect(btnOK, &QPushButton::clicked, this, &TForm2::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TForm2::btnCancelClick);
    connect(btnHelp, &QPushButton::clicked, this, &TForm2::btnHelpClick);
    connect(btnTest, &QPushButton::clicked, this, &TForm2::btnTestClick);
    connect(FAccount, &TAccountForm::PasswordRowChanged, FReveal, &TPasswordReveal::LayoutPasswordRow);
    // While a test runs, Test, OK and Cancel are disabled; Help and the sign-in buttons stay
    // usable.
    connect(FTest, &TConnectionTest::RunningChanged, this, [this](bool running) {
        for (QPushButton* b : {btnTest, btnOK, btnCancel})
            b->setEnabled(!running);
    });
    connect(FTest, &TConnectionTest::Finished, this, [this](const QString& Msg) { ShowMessage(this, Msg); });
}

// FormShow reads FIndex from the show event; if the dialog is already visible, show() sends no
// show event and the fields are not reloaded.
void TForm2::EditAccount(int AIndex) {
    FIndex = AIndex;
    show();
}

int TForm2::RunningTestWorkers() {
    return TConnectionTest::RunningTestWorkers();
}

int TForm2::RunningSignInWorkers() {
    return TSignIn::RunningSignInWorkers();
}

void TForm2::ReplaceRefreshToken(const QString& oldToken, const QString& newToken) {
    FAccount->ReplaceRefreshToken(oldToken, newToken);
}

void TForm2::FormShow() {
    // The sign-in and reveal states are reset before the account is loaded; UpdateOAuthUI then
    // runs after the fields are filled, because it depends on the grant they hold.
    FSignIn->PrepareOpening();
    FReveal->PrepareOpening(FEscape);
    FTest->HideIndicator();

    LogMessage("FormShow: FIndex = " + QString::number(FIndex));
    // Any index outside MailAccounts, not only -1, opens an empty form: with three accounts,
    // FIndex 5 clears the fields.
    if (FIndex >= 0 && FIndex < MailAccounts.Count()) {
        FAccount->AccountToUI(MailAccounts.Get(FIndex));
        FSignIn->UpdateOAuthUI();
        LogMessage("FormShow: Loading existing account at index " + QString::number(FIndex));
    } else {
        FAccount->ClearForNewAccount();
        FSignIn->UpdateOAuthUI();
    }
}

// OK is refused during a test; an incomplete field gets the message and the focus, and the dialog
// stays open.
void TForm2::btnOKClick() {
    if (FTest->Testing()) {
        ShowMessage(this, QStringLiteral("Please wait for the test to complete or stop it first."));
        return;
    }
    QString why;
    if (QWidget* field = FAccount->IncompleteField(why)) {
        ShowMessage(this, why);
        field->setFocus();
        return;
    }
    TMailAccount account;
    try {
        FAccount->UIToAccount(account, FIndex);
    } catch (const std::exception& e) {
        // Nothing is stored; the dialog stays open with what was typed.
        LogMessage("btnOKClick: " + ExceptionMessage(e), TLogLevel::Error);
        return;
    }
    // An index that is neither -1 nor valid stores nothing, yet the dialog still hides: FIndex 5
    // with three accounts saves no change.
    if (FIndex == -1) {
        LogMessage("Adding new account: " + account.Host);
        MailAccounts.Add(account);
    } else if (FIndex >= 0 && FIndex < MailAccounts.Count()) {
        LogMessage("Updating account at index " + QString::number(FIndex) + ": " + account.Host);
        MailAccounts.Set(FIndex, account);
    }
    HideAndShowMainWindow();
}

// The typed fields are kept as they are; the next FormShow reloads them.
void TForm2::btnCancelClick() {
    if (FTest->Testing())
        FTest->StopTest();
    FSignIn->CancelPending();
    HideAndShowMainWindow();
}

void TForm2::btnTestClick() {
    if (FTest->Testing()) {
        ShowMessage(this, QStringLiteral("Test already in progress. Please wait or press Stop."));
        return;
    }
    FTest->StartTest(FAccount->AccountFromControls());
}

void TForm2::HideAndShowMainWindow() {
    hide();
    if (FMainWindow) {
        FMainWindow->show();
        FMainWindow->activateWindow();
    }
}

// Always returns false, so closeEvent always ignores the close: during a test it only stops the
// test and the dialog stays visible, otherwise it acts as Cancel and hides.
bool TForm2::FormCloseQuery() {
    if (FTest->Testing()) {
        FTest->StopTest();
        return false;
    }
    btnCancelClick();
    return false;
}

void TForm2::FormKeyUp(int key) {
    if (key == Qt::Key_Escape)
        close();
}

// The Gmail line takes its link from the configuration; the other lines are fixed.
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
    ShowMessage(this, lines.join('\n'));
}

// Stops the test and closes the sign-in area once; a second call, whether from the owner or the
// destructor, returns at the guard.
void TForm2::FormDestroy() {
    if (FDestroyed)
        return;
    FDestroyed = true;
    FTest->StopTest();
    FSignIn->Close();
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

void TForm2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The test indicator is repositioned after every size change.
    FTest->PlaceIndicator();
}

void TForm2::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The eye's grey follows the palette (a dark one from the desktop).
    if (event->type() == QEvent::PaletteChange)
        FReveal->ApplyPasswordVisibility();
}
