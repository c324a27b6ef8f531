// The sign-in area under the password: its idle, pending and connected states, Reset, and the start of a
// Google or Yahoo sign-in (the browser flow itself comes with its own step; until then a start stops after
// the credentials check).
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2Helper.h"
#include "ui/editor/frmEdit.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

void TForm2::SetSignInButton(QPushButton* button, const QString& text, void (TForm2::*handler)()) {
    button->setText(text);
    disconnect(button, &QPushButton::clicked, this, nullptr);
    connect(button, &QPushButton::clicked, this, handler);
}

void TForm2::UpdateOAuthUI() {
    LayoutPasswordRow(edtPassword->y());
    bool passwordRow = false;
    if (FOAuthPending) {
        lblSignIn->setText(QStringLiteral("\u2014 browser authorization in progress \u2014"));
        SetSignInButton(btnGoogle, QStringLiteral("Stop"), &TForm2::OAuthStopOrResetClick);
        btnYahoo->hide();
    } else if (HoldsGrant()) {
        lblSignIn->setText("\u2714 connected via " + OAuth2ProviderName(FOAuth2Provider));
        SetSignInButton(btnGoogle, QStringLiteral("Reset"), &TForm2::OAuthStopOrResetClick);
        btnYahoo->hide();
    } else {
        lblSignIn->setText(QStringLiteral(" --- or sign in with... ---"));
        SetSignInButton(btnGoogle, QStringLiteral("Google"), &TForm2::GoogleSignInClick);
        SetSignInButton(btnYahoo, QStringLiteral("Yahoo"), &TForm2::YahooSignInClick);
        btnYahoo->show();
        btnYahoo->setEnabled(true);
        passwordRow = true;
    }
    btnGoogle->show();
    btnGoogle->setEnabled(true);
    lblPassword->setVisible(passwordRow);
    edtPassword->setVisible(passwordRow);
    if (btnTogglePassword)
        btnTogglePassword->setVisible(passwordRow);
}

void TForm2::GoogleSignInClick() {
    DoSignIn(opGoogle);
}

void TForm2::YahooSignInClick() {
    DoSignIn(opYahoo);
}

void TForm2::OAuthStopOrResetClick() {
    if (FOAuthPending) {
        CancelPendingOAuth(QStringLiteral("Authorization cancelled by user."));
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
    if (!GetOAuth2ClientCredentials(AProvider, clientId, clientSecret)) {
        ShowMessage("OAuth2 credentials for " + OAuth2ProviderName(AProvider) + " are not yet configured.");
        return;
    }
    ShowMessage("Signing in with " + OAuth2ProviderName(AProvider) + " is not available in this version.");
}

bool TForm2::IsCurrentOAuthRequest(int AId) const {
    return AId == FOAuthRequestId && !(FOAuthCancelEvent && FOAuthCancelEvent->load());
}

void TForm2::CancelPendingOAuth(const QString& AReason) {
    if (!FOAuthPending)
        return;
    if (FOAuthCancelEvent)
        FOAuthCancelEvent->store(true);
    if (FOAuthThread && !FOAuthThread->isFinished())
        FOAuthThread->requestInterruption();
    ++FOAuthRequestId;
    FOAuthPending = false;
    btnGoogle->setEnabled(true);
    btnYahoo->setEnabled(true);
    UpdateOAuthUI();
    if (!AReason.isEmpty())
        LogMessage(AReason);
}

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
    // A worker blocked in a hand-over reaches its end only while the GUI thread serves hand-overs.
    QElapsedTimer clock;
    clock.start();
    while (!FOAuthThread->isFinished() && clock.elapsed() < ATimeoutMs) {
        QEventLoop loop;
        connect(FOAuthThread, &QThread::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        if (!FOAuthThread->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (FOAuthThread->isFinished()) {
        CleanupFinishedOAuthThread();
    } else {
        LogMessage(QStringLiteral("OAuth worker still running after timeout"), TLogLevel::Warn);
    }
}
