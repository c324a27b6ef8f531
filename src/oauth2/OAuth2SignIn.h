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

// One sign-in from the authorization URL to the token exchange, on the calling thread, with PKCE: Google
// and Microsoft through the loopback callback server, Yahoo through the pasted code. A stop (IsCurrent
// false, or the thread's interruption) reaches a loopback wait within one slice. Nothing secret is logged.
TOAuth2SignInOutcome RunOAuth2SignIn(int provider, IOAuth2SignInHost& host,
                                     int browserTimeoutMs = kOAuth2BrowserTimeoutMs);

// What the device code sign-in needs from the terminal that runs it.
class IOAuth2DeviceSignInHost {
public:
    virtual ~IOAuth2DeviceSignInHost() = default;
    // Tells the user where to go and which code to enter there.
    virtual void ShowUserCode(const QString& verificationUri, const QString& userCode) = 0;
    // Waits ms milliseconds before the next poll; false when the sign-in was stopped (before or meanwhile).
    virtual bool Wait(int ms) = 0;
};

// The device authorization grant (RFC 8628) of a provider that allows it: the code shown, then the token
// endpoint polled at the interval the provider gives (5 s when it gives none), pending answers waited
// out, slow_down adding 5 s; a refusal, an expired code or any other answer ends it as Failed. A stop ends
// it without a report. Nothing secret (the device code, tokens) is logged.
TOAuth2SignInOutcome RunOAuth2DeviceSignIn(int provider, IOAuth2DeviceSignInHost& host);
