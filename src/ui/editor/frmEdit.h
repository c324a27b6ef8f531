#pragma once

#include "model/MailAccountClass.h"
#include "oauth2/OAuth2SignIn.h"

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QThread;
class IShellOpener;
class TBusyIndicator;

// What one connection test shares with its worker. The worker holds this, never the dialog: the dialog may
// be gone (program end) while a stopped worker still waits for its server.
struct TConnectionTestRun {
    TMailAccount Mailbox;              // the controls as they were when the test started
    QPointer<class TForm2> Form;       // read on the GUI thread only
    std::atomic<bool> CancelRequested; // set by a stop; the worker then ends without reporting
    bool FQueuedTestSuccess = false;   // written by the worker just before its blocking hand-over
    QString FQueuedTestMsg;
};

// What one sign-in worker holds in place of the dialog, which may be gone (Cancel, program end) while the
// worker still waits for the provider.
struct TOAuthSignInRun {
    int Provider = 0;
    int RequestId = 0;
    int BrowserTimeoutMs = kOAuth2BrowserTimeoutMs;
    // The dialog's request number and cancel event: the request is current while the number is still
    // RequestId and the event is not set.
    std::shared_ptr<const std::atomic<int>> CurrentRequestId;
    std::shared_ptr<const std::atomic<bool>> CancelEvent;
    QPointer<class TForm2> Form; // read on the GUI thread only
    // Written by the worker just before a blocking hand-over (the code: by the GUI thread during one).
    QString FQueuedOAuthURL;
    QString FQueuedOAuthMsg;
    QString FQueuedOAuthRefreshToken;
    QString FQueuedOAuthCode;

    bool IsCurrent() const { return RequestId == CurrentRequestId->load() && !CancelEvent->load(); }
};

// The account editor: adds an account or edits one of MailAccounts. It exists once for the whole run and is
// only shown and hidden; while it is visible the main window is hidden. It writes no file of its own, except
// for the reveal protection, which is saved the moment it is created.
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
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Tests reach the state that no control shows through it.
    friend class EditorProbe;

    // Opening, copying, committing.
    void BuildControls();
    void FormShow();
    void AccountToUI(const TMailAccount& Account);
    void UIToAccount(TMailAccount& Account) const;
    // The controls as an account, before the kept quota figures: shared by OK and the test snapshot.
    TMailAccount AccountFromControls() const;
    void btnOKClick();
    void btnCancelClick();
    void btnHelpClick();
    // True when the dialog may really close; it never may.
    bool FormCloseQuery();
    // key: a Qt::Key.
    void FormKeyUp(int key);
    void swtSSLKeyUp(int key);
    // Escape acts on its release, wherever the focus is in the dialog; true when the event was Escape.
    bool EscapeKey(QEvent* event);
    // Hides the dialog and brings the main window back, whose showing rebuilds the grid.
    void HideAndShowMainWindow();
    void ShowMessage(const QString& text);

    // Connection test.
    void btnTestClick();
    void StartTest();
    void BeginTestUI();
    void FinishTest(bool Success, const QString& Msg);
    void StopTest();
    void btnStopTestClick();
    // On a worker: hands a test's result to the GUI thread and waits until it has been shown there.
    static void ReportTestResult(const std::shared_ptr<TConnectionTestRun>& run, bool success,
                                 const QString& msg);

    // Password visibility.
    void CreatePasswordToggle();
    // The eye button follows the password field: shown exactly when the field is.
    void LayoutPasswordRow();
    void ApplyPasswordVisibility();
    void DrawPasswordEye(bool AVisible);
    void TogglePasswordClick();
    bool AuthorizeReveal();
    bool EnsureRevealProtection();
    bool PromptMasked(const QString& Caption, const QString& Prompt, QString& Value);

    // Sign-in area.
    void UpdateOAuthUI();
    void GoogleSignInClick();
    void YahooSignInClick();
    void MicrosoftSignInClick();
    void OAuthStopOrResetClick();
    void DoSignIn(int AProvider);
    bool IsCurrentOAuthRequest(int AId) const;
    // The worker's results, each on the GUI thread and only for the current request.
    void OpenOAuthURL(const QString& AURL, int AId);
    void OAuthFailed(const QString& AText, int AId);
    void OAuthError(const QString& AMessage, int AId);
    void OAuthSucceeded(const QString& ARefreshToken, int AProvider, int AId);
    // Yahoo's code, asked for while the request is current; empty otherwise or when cancelled.
    QString PromptOAuthCode(int AId);
    // On the sign-in worker: the whole sign-in, reported through the run.
    static void RunSignInWorker(const std::shared_ptr<TOAuthSignInRun>& run);
    void CancelPendingOAuth(const QString& AReason);
    void CleanupFinishedOAuthThread();
    void WaitForOAuthThreadToFinish(int ATimeoutMs);
    bool HoldsGrant() const { return !FRefreshToken.isEmpty() && FOAuth2Provider != 0; }
    void SetSignInButton(QPushButton* button, const QString& text, void (TForm2::*handler)());

    // Controls, by their design names, which they also carry as object names. Two labels have names
    // that say what they are; their design names are Z and Label4.
    QLineEdit* edtHost = nullptr;
    QSpinBox* spnPort = nullptr;
    QLineEdit* edtUser = nullptr;
    QLabel* lblPassword = nullptr;
    QLineEdit* edtPassword = nullptr;
    // The sign-in area's caption: the offer, a sign-in in progress or the grant held.
    QLabel* lblSignIn = nullptr;
    QPushButton* btnGoogle = nullptr;
    QPushButton* btnYahoo = nullptr;
    QPushButton* btnMicrosoft = nullptr;
    // The connection time-out in seconds.
    QSpinBox* spnTimeout = nullptr;
    QLineEdit* edtWebmail = nullptr;
    QCheckBox* swtSSL = nullptr;
    QPushButton* btnTest = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    TBusyIndicator* AniIndicator1 = nullptr;
    QPushButton* btnStopTest = nullptr;
    // The password field's row, where the eye button goes.
    QHBoxLayout* FPasswordRow = nullptr;
    // Made on the first opening.
    QPushButton* btnTogglePassword = nullptr;
    QLabel* imgTogglePassword = nullptr;

    // -1: a new account. Kept until the next EditAccount; 0 at creation.
    int FIndex = 0;
    // The grant the dialog holds for the account being edited.
    QString FRefreshToken;
    int FOAuth2Provider = 0;

    // Connection test. All of these are GUI-thread state; the worker sees only its TConnectionTestRun.
    TMailAccount aTestMailbox;
    bool FTesting = false;
    bool FTestCancelRequested = false;
    QPointer<QThread> FTestThread; // not owning: the thread frees itself
    std::shared_ptr<TConnectionTestRun> FTestRun;

    bool FPasswordVisible = false;

    // Sign-in. The request number and the cancel event are shared with the sign-in worker, which may
    // outlive the dialog; only the GUI thread changes them.
    bool FOAuthPending = false;
    std::shared_ptr<std::atomic<int>> FOAuthRequestId = std::make_shared<std::atomic<int>>(0);
    QThread* FOAuthThread = nullptr; // owned
    std::shared_ptr<std::atomic<bool>> FOAuthCancelEvent;
    IShellOpener* FShell = nullptr;
    // The Google wait for the browser, and the wait for a sign-in worker at destruction (tests shorten them).
    int OAuthBrowserTimeoutMs = kOAuth2BrowserTimeoutMs;
    int OAuthDestroyWaitMs = 5000;

    QPointer<QWidget> FMainWindow;
    // Escape closes on its release, but only when its press came here too (not the press that closed a
    // message box).
    bool FEscapePressed = false;
    bool FDestroyed = false;
};

// The one editor of the program; set by whoever creates it (the program start, tests).
extern TForm2* Form2;
