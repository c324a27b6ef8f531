#pragma once

#include "oauth2/OAuth2SignIn.h"

#include <QTextStream>
#include <condition_variable>
#include <mutex>

// A sign-in on a terminal stopped by the first SIGINT or SIGTERM (Ctrl+C): the waits see it at once and the
// sign-in ends without saving anything. A second signal ends the program as usual.
class TSignInStop {
public:
    TSignInStop();
    ~TSignInStop();
    TSignInStop(const TSignInStop&) = delete;
    TSignInStop& operator=(const TSignInStop&) = delete;

    bool Stopped();
    // Waits up to ms milliseconds; false when stopped (before or meanwhile).
    bool Wait(int ms);

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FStopped = false;
};

// The device code sign-in on a terminal: the code on stderr, the waits between polls cut short by a stop.
class TTerminalDeviceSignIn : public IOAuth2DeviceSignInHost {
public:
    TTerminalDeviceSignIn(QTextStream& err, TSignInStop& stop) : FErr(err), FStop(stop) {}
    void ShowUserCode(const QString& verificationUri, const QString& userCode) override;
    bool Wait(int ms) override { return FStop.Wait(ms); }

private:
    QTextStream& FErr;
    TSignInStop& FStop;
};
