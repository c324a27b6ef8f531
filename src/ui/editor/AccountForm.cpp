// The editor's account fields: their layout, the copy between them and an account, and OK's refusals.
#include "ui/editor/AccountForm.h"

#include "log/LogHelper.h"
#include "oauth2/OAuth2Helper.h"
#include "storage/TextUtil.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Vertical space after each labelled row; the SSL switch is followed by twice this.
constexpr int kRowGap = 8;
// The port and time-out fields are this narrow at least.
constexpr int kNarrowWidth = 100;

} // namespace

// Parented to the dialog, so Qt frees it with the dialog. The fields come later from
// BuildUpperFields and BuildLowerFields, and every other method expects both to have run.
TAccountForm::TAccountForm(QWidget* dialog) : QObject(dialog), FDialog(dialog) {}

// Each row is a caption, its field, then kRowGap of space. The caption's buddy lets its mnemonic
// put the focus on the field.
void TAccountForm::AddLabelled(QVBoxLayout* form, const char* labelName, const QString& text, QWidget* field,
                               int narrowWidth) {
    auto* label = new QLabel(text, FDialog);
    label->setObjectName(QLatin1String(labelName));
    label->setBuddy(field);
    form->addWidget(label);
    if (narrowWidth > 0) {
        field->setMinimumWidth(narrowWidth);
        // Minimum across keeps at least narrowWidth, and the left alignment stops the layout from
        // stretching the field over the form's width. Fixed keeps its height.
        field->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        form->addWidget(field, 0, Qt::AlignLeft);
    } else {
        form->addWidget(field);
    }
    form->addSpacing(kRowGap);
}

void TAccountForm::BuildUpperFields(QVBoxLayout* form) {
    edtHost = new QLineEdit(FDialog);
    AddLabelled(form, "lblHost", QStringLiteral("IMAP server address"), edtHost);
    spnPort = new QSpinBox(FDialog);
    // The whole TCP port range. The default 993 matches the SSL switch, which starts checked.
    spnPort->setRange(1, 65535);
    spnPort->setValue(993);
    AddLabelled(form, "lblPort", QStringLiteral("port (e.g. 25, 143, 993-5 for SSL)"), spnPort, kNarrowWidth);
    edtUser = new QLineEdit(FDialog);
    AddLabelled(form, "lblUser", QStringLiteral("IMAP user"), edtUser);
    // The password and, right of it, the eye button made at the first opening.
    edtPassword = new QLineEdit(FDialog);
    edtPassword->setEchoMode(QLineEdit::Password);
    lblPassword = new QLabel(QStringLiteral("IMAP password"), FDialog);
    lblPassword->setObjectName(QStringLiteral("Z"));
    lblPassword->setBuddy(edtPassword);
    form->addWidget(lblPassword);
    // Built by hand instead of through AddLabelled, because the field shares this row with the eye
    // button that TPasswordReveal adds through PasswordRow().
    FPasswordRow = new QHBoxLayout();
    FPasswordRow->setSpacing(4);
    // Stretch 1 gives the field all the spare width, so the fixed-size eye button stays at the
    // right end.
    FPasswordRow->addWidget(edtPassword, 1);
    form->addLayout(FPasswordRow);
    form->addSpacing(kRowGap);

    edtHost->setObjectName(QStringLiteral("edtHost"));
    spnPort->setObjectName(QStringLiteral("spnPort"));
    edtUser->setObjectName(QStringLiteral("edtUser"));
    edtPassword->setObjectName(QStringLiteral("edtPassword"));
}

void TAccountForm::BuildLowerFields(QVBoxLayout* form) {
    spnTimeout = new QSpinBox(FDialog);
    spnTimeout->setRange(1, 60);
    spnTimeout->setValue(15);
    AddLabelled(form, "lblTimeout", QStringLiteral("Timeout in seconds"), spnTimeout, kNarrowWidth);
    edtWebmail = new QLineEdit(FDialog);
    AddLabelled(form, "lblWebmail", QStringLiteral("Webmail site (optional)"), edtWebmail);
    swtSSL = new QCheckBox(QStringLiteral("SSL connection required"), FDialog);
    swtSSL->setChecked(true);
    form->addWidget(swtSSL);
    form->addSpacing(2 * kRowGap);

    spnTimeout->setObjectName(QStringLiteral("spnTimeout"));
    edtWebmail->setObjectName(QStringLiteral("edtWebmail"));
    swtSSL->setObjectName(QStringLiteral("swtSSL"));
    // The form filters the switch's own keys; see eventFilter.
    swtSSL->installEventFilter(this);
}

void TAccountForm::AccountToUI(const TMailAccount& Account) {
    edtHost->setText(TrimControl(Account.Host));
    // The spin boxes keep the value within their range: 90 seconds from an imported file shows as 60.
    spnPort->setValue(Account.Port);
    edtUser->setText(TrimControl(Account.User));
    edtPassword->setText(Account.Password);
    swtSSL->setChecked(Account.SSL_Required);
    spnTimeout->setValue(Account.Timeout_Seconds);
    edtWebmail->setText(TrimControl(Account.Webmail));
    FRefreshToken = Account.RefreshToken;
    // The provider is kept for an OAuth2 account, or for any account that still carries both a
    // token and a provider. For example, a password account with a token and provider opGoogle
    // keeps it, so HoldsGrant turns true and OK later stores it as OAuth2.
    const bool grantProvider =
        Account.AuthMethod == amOAuth2 || (!Account.RefreshToken.isEmpty() && Account.OAuth2Provider != 0);
    // Otherwise the provider becomes 0, and HoldsGrant stays false even though a token was loaded.
    FOAuth2Provider = grantProvider ? Account.OAuth2Provider : 0;
    LogMessage("AccountToUI: Loaded " + Account.Host + " into edit form");
}

void TAccountForm::ClearForNewAccount() {
    edtUser->clear();
    edtPassword->clear();
    edtHost->clear();
    spnPort->setValue(993);
    swtSSL->setChecked(true);
    spnTimeout->setValue(5);
    edtWebmail->clear();
    ClearGrant();
}

TMailAccount TAccountForm::AccountFromControls() const {
    // Starts from TMailAccount::Zero(), so any field not set below keeps that value.
    TMailAccount account = TMailAccount::Zero();
    account.Host = edtHost->text();
    account.User = edtUser->text();
    account.Password = edtPassword->text();
    account.Webmail = edtWebmail->text();
    account.Port = spnPort->value();
    account.Timeout_Seconds = spnTimeout->value();
    account.SSL_Required = swtSSL->isChecked();
    // Zeroed here; only UIToAccount brings back the stored quota, and only for an edit.
    account.KBUsed = 0;
    account.KBMax = 0;
    // The method follows HoldsGrant alone. A token with provider 0 is stored as a password
    // account, yet the token is still copied below.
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

// Account is assigned only at the end, from the complete copy.
void TAccountForm::UIToAccount(TMailAccount& Account, int AIndex) const {
    TMailAccount built = AccountFromControls();
    // An edit keeps the last quota reading of the account.
    if (AIndex >= 0 && AIndex < MailAccounts.Count()) {
        // An AIndex outside 0..Count()-1, such as -1 for a new account, leaves the zero quota from
        // AccountFromControls.
        const TMailAccount current = MailAccounts.Get(AIndex);
        built.KBUsed = current.KBUsed;
        built.KBMax = current.KBMax;
        built.QuotaResources = current.QuotaResources;
    }
    LogMessage("UIToAccount: Saved " + built.Host + " from edit form");
    Account = built;
}

// Checks run in the order host, user, password and stop at the first gap, so Why always names the
// returned field. When nullptr comes back, Why is left as it was.
QWidget* TAccountForm::IncompleteField(QString& Why) const {
    if (TrimControl(edtHost->text()).isEmpty()) {
        Why = QStringLiteral("Host cannot be empty!");
        return edtHost;
    }
    if (TrimControl(edtUser->text()).isEmpty()) {
        Why = QStringLiteral("User cannot be empty!");
        return edtUser;
    }
    // With a grant held the password may stay empty, since the sign-in stands in for it.
    if (!HoldsGrant() && TrimControl(edtPassword->text()).isEmpty()) {
        Why = QStringLiteral("Enter a password or sign in with Google/Yahoo!");
        return edtPassword;
    }
    return nullptr;
}

// Token and provider are always replaced. The server fields change only when OAuth2ImapHost yields
// a host for that provider, and then port 993 and SSL come with it.
void TAccountForm::TakeGrant(const QString& ARefreshToken, int AProvider) {
    FRefreshToken = ARefreshToken;
    FOAuth2Provider = AProvider;
    if (const QString host = OAuth2ImapHost(AProvider); !host.isEmpty()) {
        edtHost->setText(host);
        spnPort->setValue(993);
        swtSSL->setChecked(true);
    }
}

void TAccountForm::ClearGrant() {
    FRefreshToken.clear();
    FOAuth2Provider = 0;
}

void TAccountForm::ReplaceRefreshToken(const QString& oldToken, const QString& newToken) {
    // Applies only while the form still holds the token that was used. After a reset or another
    // sign-in the held token differs and the new one is dropped. An empty old token never matches.
    if (!oldToken.isEmpty() && FRefreshToken == oldToken)
        FRefreshToken = newToken;
}

void TAccountForm::ShowPasswordRow(bool shown) {
    lblPassword->setVisible(shown);
    edtPassword->setVisible(shown);
    // Emitted on every call, even when the visibility did not change.
    emit PasswordRowChanged();
}

// Return, Enter and Space flip the switch. Left always turns it on and Right always turns it off,
// so pressing Left twice leaves it checked.
void TAccountForm::swtSSLKeyUp(int key) {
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

bool TAccountForm::eventFilter(QObject* watched, QEvent* event) {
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
            // Presses and auto-repeated releases are swallowed without effect, so holding a key
            // acts once, when it is let go.
            if (event->type() == QEvent::KeyRelease && !key->isAutoRepeat())
                swtSSLKeyUp(key->key());
            return true;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
