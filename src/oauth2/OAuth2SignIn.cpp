/*
 * Runs the two interactive OAuth2 sign-ins on the calling thread; each ends in a
 * TOAuth2SignInOutcome. The browser flow makes the state and the PKCE pair, starts the loopback
 * callback server for every provider except Yahoo, opens the authorization URL through its host,
 * waits for the code and exchanges it through the token client. The device flow requests a device
 * code, shows it through its host and polls the token endpoint until it gets a grant, a refusal,
 * an expiry or a stop. The browser flow asks IsCurrent between its steps, and the device flow
 * stops when Wait returns false; both report such a stop as Ended.
 */
#include "oauth2/OAuth2SignIn.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2CallbackServer.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <memory>

namespace {

QString trueFalse(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

TOAuth2SignInOutcome outcome(TOAuth2SignInOutcome::Kind kind, const QString& text = {},
                             const QString& refreshToken = {}) {
    return TOAuth2SignInOutcome{kind, text, refreshToken};
}

} // namespace

TOAuth2SignInOutcome RunOAuth2SignIn(int provider, IOAuth2SignInHost& host, int browserTimeoutMs) {
    using Kind = TOAuth2SignInOutcome::Kind;
    QString clientId;
    QString clientSecret;
    // The credentials are read once and used for both the authorization URL and the code exchange.
    GetOAuth2ClientCredentials(provider, clientId, clientSecret);
    // Freed on every path, which stops it.
    std::unique_ptr<TOAuth2CallbackServer> server;
    // Captured once so the wait loop can see an interruption request made on this thread.
    QThread* thread = QThread::currentThread();
    try {
        if (!host.IsCurrent())
            return outcome(Kind::Ended);
        const QString state = NewOAuth2State();
        QString nonce;
        QString verifier;
        QString challenge;
        int port = 0;
        if (ProviderUsesPKCE(provider)) {
            verifier = NewPKCECodeVerifier();
            challenge = PKCECodeChallengeS256(verifier);
        }
        // Yahoo gets a nonce and no server, and port stays 0, which makes its redirect "oob".
        if (provider == opYahoo) {
            nonce = NewOAuth2Nonce();
        } else {
            // The state is the server's before it listens: no request can come in before it.
            server = std::make_unique<TOAuth2CallbackServer>(state);
            port = server->Start();
        }
        // Built after Start so the redirect carries the port the server actually got. A refused
        // endpoint throws here and is caught below.
        const QString url = BuildOAuth2AuthorizationURL(provider, clientId, port, challenge, nonce, state);
        // Only flags and public values are logged; the state, verifier and challenge never are.
        LogMessage("OAuth2 auth request ready for " + OAuth2ProviderName(provider) +
                   " (redirect=" + OAuth2RedirectURI(provider, port) + ", scope=" + OAuth2Scope(provider) +
                   ", nonce=" + trueFalse(!nonce.isEmpty()) + ", pkce=" + trueFalse(!challenge.isEmpty()) +
                   ")");
        host.OpenURL(url);
        // Checked again because the sign-in may have been cancelled while the browser was being
        // opened.
        if (!host.IsCurrent())
            return outcome(Kind::Ended);
        LogMessage(QStringLiteral("Browser opened for OAuth2 consent"));

        QString code;
        QElapsedTimer clock;
        clock.start();
        if (provider == opYahoo) {
            LogMessage(QStringLiteral("Yahoo OAuth2 uses out-of-band authorization code entry"));
            code = host.PromptCode().trimmed();
        } else {
            // Each slice waits at most kOAuth2CallbackSliceMs, so a stop is seen within one slice.
            // The loop ends on a code, a server error or the time limit; with the default 120000
            // ms that is about 480 slices.
            for (;;) {
                if (!host.IsCurrent() || thread->isInterruptionRequested())
                    return outcome(Kind::Ended);
                code = server->WaitForCodeSlice(kOAuth2CallbackSliceMs);
                if (!code.isEmpty() || !server->Error().isEmpty() || clock.elapsed() >= browserTimeoutMs)
                    break;
            }
        }

        // Picks the reason in this order: the server's error, or the cancel text for a pasted
        // code; then a generic text when that is empty; a timeout overrides both for the loopback
        // flow.
        if (code.isEmpty()) {
            QString reason =
                server ? server->Error() : QStringLiteral("Authorization cancelled or no code entered");
            if (reason.isEmpty())
                reason = QStringLiteral("No authorization code received");
            if (server && clock.elapsed() >= browserTimeoutMs)
                reason = QStringLiteral("Authorization timed out. Please try again.");
            return outcome(Kind::Failed, "Authorization failed: " + reason);
        }
        TOAuth2Tokens tokens;
        // The same port goes in again so the exchange's redirect_uri equals the one in the URL.
        ExchangeOAuth2AuthorizationCode(provider, clientId, clientSecret, verifier, port, code, tokens);
        if (tokens.Success)
            return outcome(Kind::Succeeded, {}, tokens.RefreshToken);
        return outcome(Kind::Failed, "Token exchange failed: " + tokens.Error);
    } catch (const std::exception& e) {
        if (!host.IsCurrent())
            return outcome(Kind::Ended);
        return outcome(Kind::Error, ExceptionMessage(e));
    }
}

// Unlike the browser flow, this one has no IsCurrent check; a stop arrives only through Wait
// returning false.
TOAuth2SignInOutcome RunOAuth2DeviceSignIn(int provider, IOAuth2DeviceSignInHost& host) {
    using Kind = TOAuth2SignInOutcome::Kind;
    QString clientId;
    QString clientSecret;
    GetOAuth2ClientCredentials(provider, clientId, clientSecret);
    try {
        TOAuth2DeviceCode device;
        RequestOAuth2DeviceCode(provider, clientId, device);
        if (!device.Success)
            return outcome(Kind::Failed, "Device authorization failed: " + device.Error);
        host.ShowUserCode(device.VerificationUri, device.UserCode);

        qint64 intervalMs = qint64(device.Interval) * 1000;
        const qint64 expiresMs = qint64(device.ExpiresIn) * 1000;
        QElapsedTimer clock;
        clock.start();
        const TOAuth2SignInOutcome expired =
            outcome(Kind::Failed,
                    QStringLiteral("Authorization failed: the code expired before the sign-in was completed "
                                   "(expired_token)"));
        for (;;) {
            // Waits one interval, or only what is left of the code's lifetime when that is
            // shorter. With 900 s and 5 s it waits 5000 ms until under 5 s remain, then the
            // remainder, and 0 once the time has passed.
            if (!host.Wait(int(std::clamp<qint64>(expiresMs - clock.elapsed(), 0, intervalMs))))
                return outcome(Kind::Ended);
            TOAuth2Tokens tokens;
            PollOAuth2DeviceToken(provider, clientId, device.DeviceCode, tokens);
            if (tokens.Success)
                return outcome(Kind::Succeeded, {}, tokens.RefreshToken);
            const QString& code = tokens.ErrorCode;
            // The added 5 s stays for the rest of the polling: two slow_down answers turn a 5 s
            // interval into 15 s.
            if (code == QLatin1String("slow_down")) {
                intervalMs += 5000;
                LogMessage(QStringLiteral("Device authorization: asked to slow down, polling every %1 s")
                               .arg(intervalMs / 1000));
            }
            if (code == QLatin1String("authorization_pending") || code == QLatin1String("slow_down")) {
                // Past the code's time no answer can be a grant any more.
                if (clock.elapsed() >= expiresMs)
                    return expired;
                continue;
            }
            if (code == QLatin1String("access_denied") || code == QLatin1String("authorization_declined"))
                return outcome(Kind::Failed, "Authorization failed: the sign-in was declined (" + code + ")");
            if (code == QLatin1String("expired_token"))
                return expired;
            // Any other answer ends the sign-in, network failures included, with the token
            // client's error text.
            return outcome(Kind::Failed, "Token exchange failed: " + tokens.Error);
        }
    } catch (const std::exception& e) {
        return outcome(Kind::Error, ExceptionMessage(e));
    }
}
