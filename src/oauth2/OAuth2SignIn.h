#pragma once

#include <QString>

// What a sign-in needs from whoever runs it: the editor's worker, or qiv2-cli.
class IOAuth2SignInHost {
public:
    virtual ~IOAuth2SignInHost() = default;
    // False once the sign-in was cancelled or replaced: it then ends without a report.
    virtual bool IsCurrent() = 0;
    // Hands the authorization URL to the user's browser.
    virtual void OpenURL(const QString& url) = 0;
    // Out-of-band providers: the code the user pastes; empty when cancelled.
    virtual QString PromptCode() = 0;
};

struct TOAuth2SignInOutcome {
    enum class Kind {
        Ended,     // no longer current: nothing to report
        Succeeded, // RefreshToken holds the grant (it may be empty when the provider sent none)
        Failed,    // Text: the whole message ("Authorization failed: ...", "Token exchange failed: ...")
        Error      // Text: the message of an exception (the callback port taken, an odd answer)
    };
    Kind Result = Kind::Ended;
    QString Text;
    QString RefreshToken;
};

// The Google wait for the loopback redirect, and the slice in which it looks for a stop.
inline constexpr int kOAuth2BrowserTimeoutMs = 120000;
inline constexpr int kOAuth2CallbackSliceMs = 250;

// One sign-in from the authorization URL to the token exchange, on the calling thread: Google through the
// loopback callback server, Yahoo through the pasted code with PKCE. A stop (IsCurrent false, or the
// thread's interruption) reaches a Google wait within one slice. Nothing secret is logged.
TOAuth2SignInOutcome RunOAuth2SignIn(int provider, IOAuth2SignInHost& host,
                                     int browserTimeoutMs = kOAuth2BrowserTimeoutMs);
