#pragma once

#include "oauth2/OAuth2SignIn.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>

class QLabel;
class QPushButton;
class QThread;
class QVBoxLayout;
class QWidget;
class IShellOpener;
class TAccountForm;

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
    QPointer<class TSignIn> Owner; // read on the GUI thread only
    // Written by the worker just before a blocking hand-over (the code: by the GUI thread during one).
    QString FQueuedOAuthURL;
    QString FQueuedOAuthMsg;
    QString FQueuedOAuthRefreshToken;
    QString FQueuedOAuthCode;

    bool IsCurrent() const { return RequestId == CurrentRequestId->load() && !CancelEvent->load(); }
};

// The sign-in area under the password: its idle, pending and connected states, Reset, and the Google, Yahoo
// or Microsoft sign-in on a worker thread of its own. The grant it wins goes into the account form.
class TSignIn : public QObject {
    Q_OBJECT
public:
    // shell: opens the sign-in page (not owned; it outlives the dialog).
    TSignIn(QWidget* dialog, TAccountForm& account, IShellOpener* shell);

    // The caption and the three provider buttons.
    void Build(QVBoxLayout* form);
    // Each opening: the provider buttons back, a sign-in still pending cancelled.
    void PrepareOpening();
    // The area as the grant held and a sign-in in progress say; the password row shows only without both.
    void UpdateOAuthUI();
    bool Pending() const { return FOAuthPending; }
    // A pending sign-in is given up (Cancel).
    void CancelPending();
    // The dialog goes: a pending sign-in is given up and its worker waited for a while; one still running
    // then holds only its run.
    void Close();
    // Sign-in workers that have not ended yet, cancelled ones and those of a dialog already gone included.
    static int RunningSignInWorkers();

private:
    // Tests reach the state that no control shows through it.
    friend class EditorProbe;

    void SetSignInButton(QPushButton* button, const QString& text, void (TSignIn::*handler)());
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

    QWidget* FDialog;
    TAccountForm& FAccount;
    // The caption: the offer, a sign-in in progress or the grant held.
    QLabel* lblSignIn = nullptr;
    QPushButton* btnGoogle = nullptr;
    QPushButton* btnYahoo = nullptr;
    QPushButton* btnMicrosoft = nullptr;

    // The request number and the cancel event are shared with the sign-in worker, which may outlive the
    // dialog; only the GUI thread changes them.
    bool FOAuthPending = false;
    std::shared_ptr<std::atomic<int>> FOAuthRequestId = std::make_shared<std::atomic<int>>(0);
    QThread* FOAuthThread = nullptr; // owned
    std::shared_ptr<std::atomic<bool>> FOAuthCancelEvent;
    IShellOpener* FShell = nullptr;
    // The Google wait for the browser, and the wait for a sign-in worker at destruction (tests shorten them).
    int OAuthBrowserTimeoutMs = kOAuth2BrowserTimeoutMs;
    int OAuthDestroyWaitMs = 5000;
};
