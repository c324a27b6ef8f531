// The sign-in area under the password: its idle, pending and connected states, Reset, and the Google, Yahoo
// or Microsoft sign-in on a worker thread of its own.
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"
#include "platform/ShellOpener.h"
#include "ui/common/HandOver.h"
#include "ui/editor/frmEdit.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <utility>

namespace {

// Global so it outlives any dialog: it goes up on the GUI thread before a worker starts and down
// on the worker when the sign-in returns, hence atomic.
std::atomic<int> gRunningSignInWorkers{0};

// Logged when the user presses Stop or a new sign-in replaces a pending one.
const QString kCancelledByUser = QStringLiteral("Authorization cancelled by user.");

} // namespace

int TForm2::RunningSignInWorkers() {
    return gRunningSignInWorkers.load();
}

// Every clicked connection from this button to the form is removed first, so switching the Google
// button between Google, Stop and Reset never stacks handlers where one click would run two.
void TForm2::SetSignInButton(QPushButton* button, const QString& text, void (TForm2::*handler)()) {
    button->setText(text);
    disconnect(button, &QPushButton::clicked, this, nullptr);
    connect(button, &QPushButton::clicked, this, handler);
}

void TForm2::UpdateOAuthUI() {
    bool passwordRow = false;
    // A pending sign-in wins over a held grant; in both states only the Google button shows, as
    // Stop or Reset, enabled whatever the configuration says.
    if (FOAuthPending || HoldsGrant()) {
        if (FOAuthPending) {
            lblSignIn->setText(QStringLiteral("\u2014 browser authorization in progress \u2014"));
            SetSignInButton(btnGoogle, QStringLiteral("Stop"), &TForm2::OAuthStopOrResetClick);
        } else {
            lblSignIn->setText("\u2714 connected via " + OAuth2ProviderName(FOAuth2Provider));
            SetSignInButton(btnGoogle, QStringLiteral("Reset"), &TForm2::OAuthStopOrResetClick);
        }
        btnGoogle->setEnabled(true);
        btnGoogle->setToolTip(QString());
        btnYahoo->hide();
        btnMicrosoft->hide();
    } else {
        lblSignIn->setText(QStringLiteral(" --- or sign in with... ---"));
        SetSignInButton(btnGoogle, QStringLiteral("Google"), &TForm2::GoogleSignInClick);
        SetSignInButton(btnYahoo, QStringLiteral("Yahoo"), &TForm2::YahooSignInClick);
        SetSignInButton(btnMicrosoft, QStringLiteral("Microsoft"), &TForm2::MicrosoftSignInClick);
        // A provider without its client in qiv2.conf cannot be signed in with: say which key is missing.
        const std::pair<QPushButton*, int> providers[] = {
            {btnGoogle, opGoogle}, {btnYahoo, opYahoo}, {btnMicrosoft, opMicrosoft}};
        for (const auto& [button, provider] : providers) {
            const QString hint = OAuth2ConfigurationHint(provider);
            // Enabled only when the hint is empty; the hint itself becomes the tooltip.
            button->setEnabled(hint.isEmpty());
            button->setToolTip(hint);
            button->show();
        }
        passwordRow = true;
    }
    btnGoogle->show();
    // The password row is visible only in the idle state.
    lblPassword->setVisible(passwordRow);
    edtPassword->setVisible(passwordRow);
    LayoutPasswordRow();
}

void TForm2::GoogleSignInClick() {
    DoSignIn(opGoogle);
}

void TForm2::YahooSignInClick() {
    DoSignIn(opYahoo);
}

void TForm2::MicrosoftSignInClick() {
    DoSignIn(opMicrosoft);
}

void TForm2::ReplaceRefreshToken(const QString& oldToken, const QString& newToken) {
    // An empty old token never matches, so an empty token held by the form is never replaced.
    if (!oldToken.isEmpty() && FRefreshToken == oldToken)
        FRefreshToken = newToken;
}

// The same button is Stop while pending and Reset otherwise; Reset drops the token, sets the
// provider to 0 and returns the area to idle.
void TForm2::OAuthStopOrResetClick() {
    if (FOAuthPending) {
        CancelPendingOAuth(kCancelledByUser);
        return;
    }
    FRefreshToken.clear();
    FOAuth2Provider = 0;
    LogMessage(QStringLiteral("OAuth2 authorization reset by user"));
    UpdateOAuthUI();
}

void TForm2::DoSignIn(int AProvider) {
    CleanupFinishedOAuthThread();
    QString clientId;
    QString clientSecret;
    // This check runs before a pending sign-in is cancelled, so choosing an unconfigured provider
    // leaves the pending one running.
    if (!GetOAuth2ClientCredentials(AProvider, clientId, clientSecret)) {
        ShowMessage("OAuth2 credentials for " + OAuth2ProviderName(AProvider) + " are not yet configured.");
        return;
    }
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
    // Up to 1500 ms for the previous worker; if it has still not ended, no second worker is
    // started.
    WaitForOAuthThreadToFinish(1500);
    if (FOAuthThread) {
        ShowMessage(QStringLiteral("Previous authorization is still closing. Please try again in a moment."));
        return;
    }
    // The event object is reused; the previous worker stays stale even after the reset, because
    // its RequestId no longer matches the number CancelPendingOAuth raised.
    if (!FOAuthCancelEvent)
        FOAuthCancelEvent = std::make_shared<std::atomic<bool>>(false);
    else
        FOAuthCancelEvent->store(false);

    auto run = std::make_shared<TOAuthSignInRun>();
    run->Provider = AProvider;
    // The number is increased before it is stored: from 3, this run gets 4; a later cancel makes
    // it 5, and run 4's results are dropped.
    run->RequestId = ++*FOAuthRequestId;
    run->BrowserTimeoutMs = OAuthBrowserTimeoutMs;
    run->CurrentRequestId = FOAuthRequestId;
    run->CancelEvent = FOAuthCancelEvent;
    run->Form = this;
    FOAuthPending = true;
    UpdateOAuthUI();
    LogMessage("Starting OAuth2 sign-in for " + OAuth2ProviderName(AProvider));

    // Counted before the thread starts, so RunningSignInWorkers cannot miss a worker that has not
    // yet reached its first line.
    ++gRunningSignInWorkers;
    FOAuthThread = QThread::create([run] {
        RunSignInWorker(run);
        --gRunningSignInWorkers;
    });
    FOAuthThread->start();
}

void TForm2::RunSignInWorker(const std::shared_ptr<TOAuthSignInRun>& run) {
    // Blocking hand-overs through the application object, which outlives the dialog; once the dialog is
    // gone they do nothing, and each step tests the request again on the GUI thread.
    using Step = void (*)(TForm2&, TOAuthSignInRun&);
    // The step runs only while the QPointer still points at a live dialog; otherwise nothing
    // happens and the run's fields stay as the worker left them.
    const auto handOver = [run](Step step) {
        HandOverAndWait(QCoreApplication::instance(), [run, step] {
            if (TForm2* form = run->Form.data())
                step(*form, *run);
        });
    };

    class THost : public IOAuth2SignInHost {
    public:
        THost(const std::shared_ptr<TOAuthSignInRun>& run, decltype(handOver)& handOver)
            : FRun(run), FHandOver(handOver) {}
        bool IsCurrent() override { return FRun->IsCurrent(); }
        // Step is a plain function pointer, so the lambdas cannot capture; the URL travels through
        // the run instead.
        void OpenURL(const QString& url) override {
            FRun->FQueuedOAuthURL = url;
            FHandOver(
                [](TForm2& form, TOAuthSignInRun& r) { form.OpenOAuthURL(r.FQueuedOAuthURL, r.RequestId); });
        }
        QString PromptCode() override {
            // Cleared first, so a gone dialog or a stale request yields an empty code.
            FRun->FQueuedOAuthCode.clear();
            FHandOver([](TForm2& form, TOAuthSignInRun& r) {
                r.FQueuedOAuthCode = form.PromptOAuthCode(r.RequestId);
            });
            return FRun->FQueuedOAuthCode;
        }

    private:
        std::shared_ptr<TOAuthSignInRun> FRun;
        decltype(handOver)& FHandOver;
    };

    THost host(run, handOver);
    const TOAuth2SignInOutcome outcome = RunOAuth2SignIn(run->Provider, host, run->BrowserTimeoutMs);
    switch (outcome.Result) {
    // Ended hands nothing over, so the dialog's pending state stays as it is.
    case TOAuth2SignInOutcome::Kind::Ended:
        break;
    case TOAuth2SignInOutcome::Kind::Succeeded:
        run->FQueuedOAuthRefreshToken = outcome.RefreshToken;
        handOver([](TForm2& form, TOAuthSignInRun& r) {
            form.OAuthSucceeded(r.FQueuedOAuthRefreshToken, r.Provider, r.RequestId);
        });
        break;
    case TOAuth2SignInOutcome::Kind::Failed:
        run->FQueuedOAuthMsg = outcome.Text;
        handOver([](TForm2& form, TOAuthSignInRun& r) { form.OAuthFailed(r.FQueuedOAuthMsg, r.RequestId); });
        break;
    case TOAuth2SignInOutcome::Kind::Error:
        run->FQueuedOAuthMsg = outcome.Text;
        handOver([](TForm2& form, TOAuthSignInRun& r) { form.OAuthError(r.FQueuedOAuthMsg, r.RequestId); });
        break;
    }
}

bool TForm2::IsCurrentOAuthRequest(int AId) const {
    // The same test as the run's IsCurrent, but it also accepts a missing cancel event, which has
    // not been created before the first sign-in.
    return AId == FOAuthRequestId->load() && !(FOAuthCancelEvent && FOAuthCancelEvent->load());
}

void TForm2::OpenOAuthURL(const QString& AURL, int AId) {
    if (IsCurrentOAuthRequest(AId))
        OpenWithShell(FShell, AURL, this);
}

QString TForm2::PromptOAuthCode(int AId) {
    QString code;
    // PromptMasked writes into code; a stale request returns the empty string without asking.
    if (IsCurrentOAuthRequest(AId))
        PromptMasked(
            QStringLiteral("Yahoo authorization"),
            QStringLiteral("Complete sign-in in the browser, then paste the authorization code shown by "
                           "Yahoo"),
            code);
    return code;
}

void TForm2::OAuthFailed(const QString& AText, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    // Pending is cleared before the message is shown, so the area is already back to idle while
    // the message is up.
    FOAuthPending = false;
    UpdateOAuthUI();
    ShowMessage(AText);
}

void TForm2::OAuthError(const QString& AMessage, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    LogMessage("OAuth2 error: " + AMessage, TLogLevel::Error);
    // The recheck inside OAuthFailed passes, because nothing on the GUI thread runs between the
    // two checks.
    OAuthFailed("Authorization error: " + AMessage, AId);
}

void TForm2::OAuthSucceeded(const QString& ARefreshToken, int AProvider, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    FOAuthPending = false;
    FRefreshToken = ARefreshToken;
    FOAuth2Provider = AProvider;
    // Only a provider with a known IMAP host overwrites the host, sets the port to 993 and turns
    // SSL on; otherwise the server fields are left alone.
    if (const QString host = OAuth2ImapHost(AProvider); !host.isEmpty()) {
        edtHost->setText(host);
        spnPort->setValue(993);
        swtSSL->setChecked(true);
    }
    UpdateOAuthUI();
    LogMessage("OAuth2 sign-in successful for " + OAuth2ProviderName(AProvider));
}

// Does nothing unless a sign-in is pending; it neither waits for nor deletes the thread.
void TForm2::CancelPendingOAuth(const QString& AReason) {
    if (!FOAuthPending)
        return;
    if (FOAuthCancelEvent)
        FOAuthCancelEvent->store(true);
    if (FOAuthThread && !FOAuthThread->isFinished())
        FOAuthThread->requestInterruption();
    // Raising the number makes every hand-over this worker still sends fail the current-request
    // check.
    ++*FOAuthRequestId;
    FOAuthPending = false;
    UpdateOAuthUI();
    if (!AReason.isEmpty())
        LogMessage(AReason);
}

// Only a thread that has finished is deleted; the member is cleared first, and wait() returns at
// once for a finished thread.
void TForm2::CleanupFinishedOAuthThread() {
    if (!FOAuthThread || !FOAuthThread->isFinished())
        return;
    QThread* finished = FOAuthThread;
    FOAuthThread = nullptr;
    finished->wait();
    delete finished;
}

void TForm2::WaitForOAuthThreadToFinish(int ATimeoutMs) {
    if (!FOAuthThread)
        return;
    CleanupFinishedOAuthThread();
    if (!FOAuthThread)
        return;
    // Events are served while waiting, so a worker held in a blocking hand-over can still finish;
    // on timeout the thread stays in FOAuthThread, and DoSignIn then refuses to start another.
    if (ServeEventsUntilFinished(FOAuthThread, ATimeoutMs)) {
        CleanupFinishedOAuthThread();
    } else {
        LogMessage(QStringLiteral("OAuth worker still running after timeout"), TLogLevel::Warn);
    }
}
