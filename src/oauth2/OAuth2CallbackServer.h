#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

class QThread;

// Receives the provider's loopback redirect on 127.0.0.1:19842 for one sign-in and hands the code to the
// sign-in worker. Only a GET that carries this sign-in's state counts; every other request is answered and
// forgotten, so that neither a local program nor a web page can hand the sign-in a code or an error of its
// own. Every provider with a loopback redirect uses it.
class TOAuth2CallbackServer {
public:
    // expectedState: the state of this sign-in's authorization request, fixed before anything listens.
    explicit TOAuth2CallbackServer(const QString& expectedState);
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

    int Port() const;
    // The provider's error code (see ProviderError), or a local wait error.
    QString Error() const;
    QString ExpectedState() const { return FExpectedState; }

    // The answer to what one client has sent so far, as it goes on the wire; empty while the request's head
    // is incomplete and within the limits below. Every answer ends the connection.
    QByteArray AnswerFor(const QByteArray& received);
    // What one GET does: target is the request line's path and query, as sent (percent-encoded, "+" for a
    // space). Returns the page to answer with.
    QByteArray HandleRequest(const QByteArray& target);

    // The two pages, as sent.
    static QByteArray SuccessPage();
    static QByteArray FailurePage(const QString& error);
    // What the user is told of the redirect's error parameter: an error code as providers send them
    // ("access_denied"), or a fixed text when the parameter is anything else.
    static QString ProviderError(const QString& error);

    // One request's limits: its first line, its whole head (a GET has no body), the time from the connection
    // to the answer; and the connections served at once (a new one beyond ends the oldest).
    static constexpr qsizetype kMaxRequestLine = 8 * 1024;
    static constexpr qsizetype kMaxRequestHead = 32 * 1024;
    static constexpr int kRequestTimeoutMs = 10000;
    static constexpr int kMaxConnections = 32;

private:
    void Serve(std::promise<QString>& listening);
    bool WaitForEvent(int timeoutMs);

    const QString FExpectedState;
    std::unique_ptr<QThread> FServerThread;
    mutable std::mutex FLock;
    std::condition_variable FCodeReceived;
    bool FSignalled = false;
    bool FRefusalLogged = false;
    QString FAuthCode;
    QString FError;
    int FPort = 0;
};
