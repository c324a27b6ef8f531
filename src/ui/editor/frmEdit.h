#pragma once

#include <QPointer>
#include <QWidget>

class QPushButton;
class IShellOpener;
class TAccountForm;
class TConnectionTest;
class TEscapeClose;
class TPasswordReveal;
class TSignIn;

// The account editor: adds an account or edits one of MailAccounts. It exists once for the whole run and is
// only shown and hidden; while it is visible the main window is hidden. It writes no file of its own, except
// for the reveal protection, which is saved the moment it is created. It builds its parts (the account form,
// the sign-in area, the connection test, the password's reveal) and owns the life cycle and the buttons.
class TForm2 : public QWidget {
    Q_OBJECT
public:
    // mainWindow: shown again whenever the editor goes away. shell: opens the sign-in page (not owned; it
    // outlives the dialog).
    explicit TForm2(QWidget* mainWindow = nullptr, IShellOpener* shell = nullptr);
    ~TForm2() override;

    // Prepares the dialog for an account of MailAccounts, or a new one (-1), and shows it.
    void EditAccount(int AIndex);
    // Runs once, from the owner before deleting the dialog or else from the destructor.
    void FormDestroy();
    // Test workers that have not ended yet, stopped ones included (the program end waits for none).
    static int RunningTestWorkers();
    // Sign-in workers that have not ended yet, cancelled ones and those of a dialog already gone included.
    static int RunningSignInWorkers();
    // A provider replaced the refresh token the dialog holds (a check or the test used it): the new one is
    // what OK stores.
    void ReplaceRefreshToken(const QString& oldToken, const QString& newToken);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Tests reach the state that no control shows through it.
    friend class EditorProbe;

    void BuildControls(IShellOpener* shell);
    void FormShow();
    void btnOKClick();
    void btnCancelClick();
    void btnHelpClick();
    void btnTestClick();
    // True when the dialog may really close; it never may.
    bool FormCloseQuery();
    // key: a Qt::Key.
    void FormKeyUp(int key);
    // Hides the dialog and brings the main window back, whose showing rebuilds the grid.
    void HideAndShowMainWindow();

    TAccountForm* FAccount = nullptr;
    TSignIn* FSignIn = nullptr;
    TConnectionTest* FTest = nullptr;
    TPasswordReveal* FReveal = nullptr;
    TEscapeClose* FEscape = nullptr;
    // The buttons that wait while a connection test runs, by their design names.
    QPushButton* btnTest = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // -1: a new account. Kept until the next EditAccount; 0 at creation.
    int FIndex = 0;
    QPointer<QWidget> FMainWindow;
    bool FDestroyed = false;
};

// The one editor of the program; set by whoever creates it (the program start, tests).
extern TForm2* Form2;
