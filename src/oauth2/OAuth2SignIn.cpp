#include "oauth2/OAuth2SignIn.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2CallbackServer.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"

#include <QElapsedTimer>
#include <QThread>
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
    GetOAuth2ClientCredentials(provider, clientId, clientSecret);
    // Freed on every path, which stops it.
    std::unique_ptr<TOAuth2CallbackServer> server;
    QThread* thread = QThread::currentThread();
    try {
        if (!host.IsCurrent())
            return outcome(Kind::Ended);
        const QString state = NewOAuth2State();
        QString nonce;
        QString verifier;
        QString challenge;
        int port = 0;
        if (provider == opYahoo) {
            nonce = NewOAuth2Nonce();
            verifier = NewPKCECodeVerifier();
            challenge = PKCECodeChallengeS256(verifier);
        } else {
            // The state is the server's before it listens: no request can come in before it.
            server = std::make_unique<TOAuth2CallbackServer>(state);
            port = server->Start();
        }
        const QString url = BuildOAuth2AuthorizationURL(provider, clientId, port, challenge, nonce, state);
        LogMessage("OAuth2 auth request ready for " + OAuth2ProviderName(provider) +
                   " (redirect=" + OAuth2RedirectURI(provider, port) + ", scope=" + OAuth2Scope(provider) +
                   ", nonce=" + trueFalse(!nonce.isEmpty()) + ", pkce=" + trueFalse(!challenge.isEmpty()) +
                   ")");
        host.OpenURL(url);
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
            for (;;) {
                if (!host.IsCurrent() || thread->isInterruptionRequested())
                    return outcome(Kind::Ended);
                code = server->WaitForCodeSlice(kOAuth2CallbackSliceMs);
                if (!code.isEmpty() || !server->Error().isEmpty() || clock.elapsed() >= browserTimeoutMs)
                    break;
            }
        }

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
