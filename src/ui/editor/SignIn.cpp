// The sign-in area under the password: its idle, pending and connected states, Reset, and the Google, Yahoo
// or Microsoft sign-in on a worker thread of its own.
#include "ui/editor/SignIn.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"
#include "platform/ShellOpener.h"
#include "ui/common/HandOver.h"
#include "ui/editor/AccountForm.h"
#include "ui/editor/EditorPrompts.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <utility>

namespace {

// Counts sign-in workers from start until their lambda returns, including those still running
// after Close.
std::atomic<int> gRunningSignInWorkers{0};

constexpr int kRowGap = 8;

const QString kCancelledByUser = QStringLiteral("Authorization cancelled by user.");

} // namespace

TSignIn::TSignIn(QWidget* dialog, TAccountForm& account, IShellOpener* shell)
    : QObject(dialog), FDialog(dialog), FAccount(account), FShell(shell) {}

// The three provider buttons share one row with equal stretch, so they are equally wide.
void TSignIn::Build(QVBoxLayout* form) {
    lblSignIn = new QLabel(QStringLiteral(" --- or sign in with... ---"), FDialog);
    lblSignIn->setAlignment(Qt::AlignCenter);
    form->addWidget(lblSignIn);
    auto* signIn = new QHBoxLayout();
    signIn->setSpacing(kRowGap);
    btnGoogle = new QPushButton(QStringLiteral("Google"), FDialog);
    btnYahoo = new QPushButton(QStringLiteral("Yahoo"), FDialog);
    btnMicrosoft = new QPushButton(QStringLiteral("Microsoft"), FDialog);
    signIn->addWidget(btnGoogle, 1);
    signIn->addWidget(btnYahoo, 1);
    signIn->addWidget(btnMicrosoft, 1);
    form->addLayout(signIn);
    form->addSpacing(kRowGap);
    lblSignIn->setObjectName(QStringLiteral("Label4"));
    btnGoogle->setObjectName(QStringLiteral("btnGoogle"));
    btnYahoo->setObjectName(QStringLiteral("btnYahoo"));
    btnMicrosoft->setObjectName(QStringLiteral("btnMicrosoft"));
}

// Each opening restores the three provider buttons and their handlers, frees a worker thread that
// has ended, and cancels a sign-in still pending.
void TSignIn::PrepareOpening() {
    SetSignInButton(btnGoogle, QStringLiteral("Google"), &TSignIn::GoogleSignInClick);
    SetSignInButton(btnYahoo, QStringLiteral("Yahoo"), &TSignIn::YahooSignInClick);
    SetSignInButton(btnMicrosoft, QStringLiteral("Microsoft"), &TSignIn::MicrosoftSignInClick);
    CleanupFinishedOAuthThread();
    CancelPending();
}

void TSignIn::CancelPending() {
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
}

// Cancelling comes first, so during the wait the worker already sees its cancel flag and a stale
// request id.
void TSignIn::Close() {
    CancelPending();
    WaitForOAuthThreadToFinish(OAuthDestroyWaitMs);
    // A worker still running (a slow token request) holds only its run; it frees its thread when it ends.
    if (QThread* running = std::exchange(FOAuthThread, nullptr)) {
        connect(running, &QThread::finished, running, &QObject::deleteLater);
        // A thread that had already finished sent finished before the connect above, so it is
        // freed here directly.
        if (running->isFinished()) {
            running->wait();
            delete running;
        }
    }
    // Only the form's reference is dropped; a worker keeps the flag alive through its own run.
    FOAuthCancelEvent.reset();
}

int TSignIn::RunningSignInWorkers() {
    return gRunningSignInWorkers.load();
}

// Removing every clicked connection to this object first keeps one handler per button. Without it
// each call would add another, and one click would run them all.
void TSignIn::SetSignInButton(QPushButton* button, const QString& text, void (TSignIn::*handler)()) {
    button->setText(text);
    disconnect(button, &QPushButton::clicked, this, nullptr);
    connect(button, &QPushButton::clicked, this, handler);
}

void TSignIn::UpdateOAuthUI() {
    bool passwordRow = false;
    // While a sign-in runs or a grant is held, only the Google button remains, as Stop or Reset,
    // and the password row is hidden.
    if (FOAuthPending || FAccount.HoldsGrant()) {
        if (FOAuthPending) {
            lblSignIn->setText(QStringLiteral("\u2014 browser authorization in progress \u2014"));
            SetSignInButton(btnGoogle, QStringLiteral("Stop"), &TSignIn::OAuthStopOrResetClick);
        } else {
            lblSignIn->setText("\u2714 connected via " + OAuth2ProviderName(FAccount.OAuth2Provider()));
            SetSignInButton(btnGoogle, QStringLiteral("Reset"), &TSignIn::OAuthStopOrResetClick);
        }
        btnGoogle->setEnabled(true);
        btnGoogle->setToolTip(QString());
        btnYahoo->hide();
        btnMicrosoft->hide();
    } else {
        lblSignIn->setText(QStringLiteral(" --- or sign in with... ---"));
        SetSignInButton(btnGoogle, QStringLiteral("Google"), &TSignIn::GoogleSignInClick);
        SetSignInButton(btnYahoo, QStringLiteral("Yahoo"), &TSignIn::YahooSignInClick);
        SetSignInButton(btnMicrosoft, QStringLiteral("Microsoft"), &TSignIn::MicrosoftSignInClick);
        // A provider without its client in qiv2.conf cannot be signed in with: say which key is missing.
        const std::pair<QPushButton*, int> providers[] = {
            {btnGoogle, opGoogle}, {btnYahoo, opYahoo}, {btnMicrosoft, opMicrosoft}};
        for (const auto& [button, provider] : providers) {
            const QString hint = OAuth2ConfigurationHint(provider);
            // A button is enabled only when its hint is empty. The hint becomes its tooltip, which
            // is empty once the provider is configured.
            button->setEnabled(hint.isEmpty());
            button->setToolTip(hint);
            button->show();
        }
        passwordRow = true;
    }
    // The Google button is shown in both states.
    btnGoogle->show();
    FAccount.ShowPasswordRow(passwordRow);
}

void TSignIn::GoogleSignInClick() {
    DoSignIn(opGoogle);
}

void TSignIn::YahooSignInClick() {
    DoSignIn(opYahoo);
}

void TSignIn::MicrosoftSignInClick() {
    DoSignIn(opMicrosoft);
}

void TSignIn::OAuthStopOrResetClick() {
    // One button serves two cases: it stops a pending sign-in, or once connected it drops the
    // grant and brings back the providers and the password row.
    if (FOAuthPending) {
        CancelPendingOAuth(kCancelledByUser);
        return;
    }
    FAccount.ClearGrant();
    LogMessage(QStringLiteral("OAuth2 authorization reset by user"));
    UpdateOAuthUI();
}

void TSignIn::DoSignIn(int AProvider) {
    CleanupFinishedOAuthThread();
    QString clientId;
    QString clientSecret;
    // Missing credentials end the click here, before any pending sign-in is touched.
    if (!GetOAuth2ClientCredentials(AProvider, clientId, clientSecret)) {
        ShowMessage(FDialog,
                    "OAuth2 credentials for " + OAuth2ProviderName(AProvider) + " are not yet configured.");
        return;
    }
    if (FOAuthPending)
        CancelPendingOAuth(kCancelledByUser);
    // Gives the previous worker up to 1.5 s to end; if it still runs, no second worker is started.
    WaitForOAuthThreadToFinish(1500);
    if (FOAuthThread) {
        ShowMessage(FDialog,
                    QStringLiteral("Previous authorization is still closing. Please try again in a moment."));
        return;
    }
    // One flag object is reused across sign-ins. This point is reached only when no earlier worker
    // thread is held, and the flag is set back to false for the new run.
    if (!FOAuthCancelEvent)
        FOAuthCancelEvent = std::make_shared<std::atomic<bool>>(false);
    else
        FOAuthCancelEvent->store(false);

    auto run = std::make_shared<TOAuthSignInRun>();
    run->Provider = AProvider;
    // The shared counter is raised for the new request, and the run keeps both its own id and the
    // counter. Id 4, for example, stays current until a cancel or a later sign-in raises the
    // counter to 5.
    run->RequestId = ++*FOAuthRequestId;
    run->BrowserTimeoutMs = OAuthBrowserTimeoutMs;
    run->CurrentRequestId = FOAuthRequestId;
    run->CancelEvent = FOAuthCancelEvent;
    run->Owner = this;
    // Pending is set before the thread starts, so the UI already offers Stop.
    FOAuthPending = true;
    UpdateOAuthUI();
    LogMessage("Starting OAuth2 sign-in for " + OAuth2ProviderName(AProvider));

    ++gRunningSignInWorkers;
    // This thread is not set to delete itself. CleanupFinishedOAuthThread frees it, or Close does
    // for one still running.
    FOAuthThread = QThread::create([run] {
        RunSignInWorker(run);
        --gRunningSignInWorkers;
    });
    FOAuthThread->start();
}

void TSignIn::RunSignInWorker(const std::shared_ptr<TOAuthSignInRun>& run) {
    // Blocking hand-overs through the application object, which outlives the dialog; once the dialog is
    // gone they do nothing, and each step tests the request again on the GUI thread.
    using Step = void (*)(TSignIn&, TOAuthSignInRun&);
    const auto handOver = [run](Step step) {
        HandOverAndWait(QCoreApplication::instance(), [run, step] {
            // A dialog already destroyed leaves Owner null; the step is skipped and the worker
            // goes on.
            if (TSignIn* owner = run->Owner.data())
                step(*owner, *run);
        });
    };

    class THost : public IOAuth2SignInHost {
    public:
        THost(const std::shared_ptr<TOAuthSignInRun>& run, decltype(handOver)& handOver)
            : FRun(run), FHandOver(handOver) {}
        bool IsCurrent() override { return FRun->IsCurrent(); }
        void OpenURL(const QString& url) override {
            FRun->FQueuedOAuthURL = url;
            FHandOver(
                [](TSignIn& form, TOAuthSignInRun& r) { form.OpenOAuthURL(r.FQueuedOAuthURL, r.RequestId); });
        }
        QString PromptCode() override {
            // Cleared first, so a step skipped for a missing dialog or a stale request returns an
            // empty code.
            FRun->FQueuedOAuthCode.clear();
            FHandOver([](TSignIn& form, TOAuthSignInRun& r) {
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
    case TOAuth2SignInOutcome::Kind::Ended:
        // An ended sign-in reports nothing to the form.
        break;
    case TOAuth2SignInOutcome::Kind::Succeeded:
        run->FQueuedOAuthRefreshToken = outcome.RefreshToken;
        handOver([](TSignIn& form, TOAuthSignInRun& r) {
            form.OAuthSucceeded(r.FQueuedOAuthRefreshToken, r.Provider, r.RequestId);
        });
        break;
    case TOAuth2SignInOutcome::Kind::Failed:
        run->FQueuedOAuthMsg = outcome.Text;
        handOver([](TSignIn& form, TOAuthSignInRun& r) { form.OAuthFailed(r.FQueuedOAuthMsg, r.RequestId); });
        break;
    case TOAuth2SignInOutcome::Kind::Error:
        run->FQueuedOAuthMsg = outcome.Text;
        handOver([](TSignIn& form, TOAuthSignInRun& r) { form.OAuthError(r.FQueuedOAuthMsg, r.RequestId); });
        break;
    }
}

bool TSignIn::IsCurrentOAuthRequest(int AId) const {
    // Request 3 is current while the counter reads 3 and the cancel flag is clear. A cancel raises
    // the counter to 4, so a late success of request 3 is dropped.
    return AId == FOAuthRequestId->load() && !(FOAuthCancelEvent && FOAuthCancelEvent->load());
}

void TSignIn::OpenOAuthURL(const QString& AURL, int AId) {
    if (IsCurrentOAuthRequest(AId))
        OpenWithShell(FShell, AURL, FDialog);
}

QString TSignIn::PromptOAuthCode(int AId) {
    QString code;
    // Empty both for a stale request and for a cancelled prompt, since PromptMasked then empties
    // code.
    if (IsCurrentOAuthRequest(AId))
        PromptMasked(
            FDialog, QStringLiteral("Yahoo authorization"),
            QStringLiteral("Complete sign-in in the browser, then paste the authorization code shown by "
                           "Yahoo"),
            code);
    return code;
}

void TSignIn::OAuthFailed(const QString& AText, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    // Pending is cleared before the UI update, so the provider buttons and password row are back
    // before the message shows.
    FOAuthPending = false;
    UpdateOAuthUI();
    ShowMessage(FDialog, AText);
}

void TSignIn::OAuthError(const QString& AMessage, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    LogMessage("OAuth2 error: " + AMessage, TLogLevel::Error);
    // Logged with the raw text, then shown through the failure path, which checks the id again.
    OAuthFailed("Authorization error: " + AMessage, AId);
}

void TSignIn::OAuthSucceeded(const QString& ARefreshToken, int AProvider, int AId) {
    if (!IsCurrentOAuthRequest(AId))
        return;
    FOAuthPending = false;
    // The grant is taken before the UI update, so the label reads connected via the provider and
    // the password row stays hidden.
    FAccount.TakeGrant(ARefreshToken, AProvider);
    UpdateOAuthUI();
    LogMessage("OAuth2 sign-in successful for " + OAuth2ProviderName(AProvider));
}

void TSignIn::CancelPendingOAuth(const QString& AReason) {
    if (!FOAuthPending)
        return;
    // The flag and the interruption reach the worker. Raising the counter makes every queued step
    // of the old request stale.
    if (FOAuthCancelEvent)
        FOAuthCancelEvent->store(true);
    if (FOAuthThread && !FOAuthThread->isFinished())
        FOAuthThread->requestInterruption();
    ++*FOAuthRequestId;
    FOAuthPending = false;
    UpdateOAuthUI();
    if (!AReason.isEmpty())
        LogMessage(AReason);
}

void TSignIn::CleanupFinishedOAuthThread() {
    // Only a finished thread is freed; wait() then returns at once and makes sure the thread has
    // fully ended before delete.
    if (!FOAuthThread || !FOAuthThread->isFinished())
        return;
    QThread* finished = FOAuthThread;
    FOAuthThread = nullptr;
    finished->wait();
    delete finished;
}

void TSignIn::WaitForOAuthThreadToFinish(int ATimeoutMs) {
    if (!FOAuthThread)
        return;
    CleanupFinishedOAuthThread();
    if (!FOAuthThread)
        return;
    // On a true result the finished thread is freed. Otherwise FOAuthThread stays set, so DoSignIn
    // refuses a new sign-in and Close hands the thread its own deletion.
    if (ServeEventsUntilFinished(FOAuthThread, ATimeoutMs)) {
        CleanupFinishedOAuthThread();
    } else {
        LogMessage(QStringLiteral("OAuth worker still running after timeout"), TLogLevel::Warn);
    }
}
