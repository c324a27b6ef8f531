#pragma once

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

// Receives Google's loopback redirect on 127.0.0.1:19842 for one sign-in and hands the code to the
// sign-in worker. Every request, whatever its path and method, gets a page; one whose code comes with the
// expected state is accepted.
class TOAuth2CallbackServer {
public:
    TOAuth2CallbackServer();
    virtual ~TOAuth2CallbackServer();
    TOAuth2CallbackServer(const TOAuth2CallbackServer&) = delete;
    TOAuth2CallbackServer& operator=(const TOAuth2CallbackServer&) = delete;

    // Listens (again) on 127.0.0.1:19842 and clears code, error and event. Throws TQiv2Error when it cannot.
    int Start();
    void Stop();
    // Up to timeoutMs for the event; the code, or empty with Error() set on time-out.
    QString WaitForCode(int timeoutMs);
    // Up to timeoutMs; the code once the event is set and a code was accepted, else empty. Error() unchanged.
    QString WaitForCodeSlice(int timeoutMs);

    int Port() const { return FPort; }
    QString Error() const;
    QString ExpectedState() const;
    void SetExpectedState(const QString& state);

    // What one request does, whatever its method and path: target is the request line's path and query, as
    // sent (percent-encoded, "+" for a space). Returns the page to answer with.
    QByteArray HandleRequest(const QByteArray& target);

    // The two pages, as sent.
    static QByteArray SuccessPage();
    static QByteArray FailurePage(const QString& error);

private:
    void OnCallbackRequest(const QString& code, const QString& error, const QString& state, QByteArray& page);
    bool WaitForEvent(int timeoutMs);

    std::unique_ptr<httplib::Server> FServer;
    std::thread FListenThread;
    mutable std::mutex FLock;
    std::condition_variable FCodeReceived;
    bool FSignalled = false;
    QString FAuthCode;
    QString FError;
    QString FExpectedState;
    int FPort = 0;
};
