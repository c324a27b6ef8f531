#pragma once

#include "model/MailAccountClass.h"

#include <QObject>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QSpinBox;
class QVBoxLayout;
class QWidget;

// The editor's account fields, what OK refuses in them, the copy between them and an account, and the
// sign-in grant held for the account being edited. The fields are the dialog's children and carry their
// design names as object names.
class TAccountForm : public QObject {
    Q_OBJECT
public:
    explicit TAccountForm(QWidget* dialog);

    // The fields above the sign-in area (server, port, user, password) and those below it, in tab order.
    void BuildUpperFields(QVBoxLayout* form);
    void BuildLowerFields(QVBoxLayout* form);

    void AccountToUI(const TMailAccount& Account);
    // The fields of a new account.
    void ClearForNewAccount();
    // The controls as an account, before the kept quota figures: shared by OK and the test snapshot.
    TMailAccount AccountFromControls() const;
    // As OK stores it: an edit of the account at AIndex keeps its last quota reading.
    void UIToAccount(TMailAccount& Account, int AIndex) const;
    // The field OK refuses to store, with why; nullptr when OK may store.
    QWidget* IncompleteField(QString& Why) const;

    bool HoldsGrant() const { return !FRefreshToken.isEmpty() && FOAuth2Provider != 0; }
    QString RefreshToken() const { return FRefreshToken; }
    int OAuth2Provider() const { return FOAuth2Provider; }
    // A sign-in's grant; the provider's server, when it has a known one, goes into the fields.
    void TakeGrant(const QString& ARefreshToken, int AProvider);
    void ClearGrant();
    // A provider replaced the refresh token held (a check or the test used it): the new one is what OK
    // stores.
    void ReplaceRefreshToken(const QString& oldToken, const QString& newToken);

    // The password's caption and field, hidden while a grant is held or a sign-in runs.
    void ShowPasswordRow(bool shown);
    QLineEdit* PasswordField() const { return edtPassword; }
    QHBoxLayout* PasswordRow() const { return FPasswordRow; }

signals:
    // The password field was shown or hidden.
    void PasswordRowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A caption above its field; a field that is not wide keeps its designed least width at the left.
    void AddLabelled(QVBoxLayout* form, const char* labelName, const QString& text, QWidget* field,
                     int narrowWidth = 0);
    // key: a Qt::Key.
    void swtSSLKeyUp(int key);

    QWidget* FDialog;
    // Two labels have names that say what they are; the password's design name is Z.
    QLineEdit* edtHost = nullptr;
    QSpinBox* spnPort = nullptr;
    QLineEdit* edtUser = nullptr;
    QLabel* lblPassword = nullptr;
    QLineEdit* edtPassword = nullptr;
    // The password field's row, where the eye button goes.
    QHBoxLayout* FPasswordRow = nullptr;
    // The connection time-out in seconds.
    QSpinBox* spnTimeout = nullptr;
    QLineEdit* edtWebmail = nullptr;
    QCheckBox* swtSSL = nullptr;

    QString FRefreshToken;
    int FOAuth2Provider = 0;
};
