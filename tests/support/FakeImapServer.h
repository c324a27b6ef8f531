#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// One step of a fake server's script: what it sends on accepting (the greeting) or after a line.
struct FakeImapReply {
    QByteArray data{};  // sent as is, so lines need their CRLF (see line() / lines())
    bool close = false; // close the connection once data is sent
    // After data, sent again and again until the connection ends: every repeatEveryMs (a drip), or with 0 as
    // fast as the client reads it (a flood; the server holds no more than a few copies at a time).
    QByteArray repeat{};
    int repeatEveryMs = 0;
    // Runs on the server's thread once data has gone to the client (e.g. a stop that must come after the
    // answer it follows).
    std::function<void()> afterSent{};

    static FakeImapReply line(const QByteArray& line, bool close = false) { return {line + "\r\n", close}; }
    static FakeImapReply lines(const QList<QByteArray>& lines, bool close = false);
    // E.g. raw(QByteArray(70000, 'x')) for a line that never ends.
    static FakeImapReply raw(const QByteArray& data, bool close = false) { return {data, close}; }
    static FakeImapReply silence() { return {}; }
    static FakeImapReply stream(const QByteArray& data, const QByteArray& repeat, int everyMs) {
        return {data, false, repeat, everyMs};
    }
    static FakeImapReply closeConnection() { return {{}, true}; }
};

// A scripted IMAP server on 127.0.0.1 for answers no real server gives. Its accept and read loop
// runs on its own thread, so a blocking client on any thread can talk to it. Connections are
// served as they come (one at a time is the normal case), every received line is recorded.
//
// Modes: Plain; ImplicitTls (TLS from the first byte); StartTls (plaintext, and a STARTTLS
// command gets "TAG OK" and then the TLS handshake, without asking the handler).
class FakeImapServer {
public:
    enum class Mode { Plain, ImplicitTls, StartTls };
    // Called on the server's thread with each received line (without CRLF).
    using Handler = std::function<FakeImapReply(const QByteArray& line)>;

    struct Script {
        // Unset: "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Fake IMAP ready" (with STARTTLS in
        // StartTls mode). FakeImapReply{} makes a server that never says anything.
        std::optional<FakeImapReply> greeting{};
        Handler handler{}; // empty: never answers
        // StartTls mode: plaintext sent right behind the STARTTLS OK, before the handshake.
        QByteArray afterStartTlsOk{};
        // Each reply of several bytes goes out in two writes (after its first line, else in the middle), as
        // some servers do. With Nagle on, the default, the second waits until the client acknowledges the
        // first, which a client with delayed ACKs holds back for up to 40 ms.
        bool twoSegments = false;
    };

    // A server that never says anything, not even a greeting. Built in one piece: a Script whose greeting
    // is set afterwards draws a false "may be used uninitialized" from GCC in the sanitizer build.
    static Script silentScript() { return Script{FakeImapReply::silence()}; }

    // A canned answer for answering(): untagged lines (CRLF added), then "TAG " + tagged.
    struct Answer {
        QList<QByteArray> untagged{};
        QByteArray tagged = "OK Completed"; // empty: no tagged line
        bool close = false;
    };

    explicit FakeImapServer(Mode mode = Mode::Plain) : FakeImapServer(mode, Script()) {}
    FakeImapServer(Mode mode, Script script);
    ~FakeImapServer(); // closes all connections and stops the thread
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    // TLS modes: PEM files to present, e.g. from TestPki. Call before listen().
    void setCertificate(const QString& certPath, const QString& keyPath);
    // Takes effect from the next connection or line.
    void setScript(Script script);

    // 0: any free port. False (see errorString()) if the port is taken or the certificate is unusable.
    bool listen(quint16 port = 0);
    void close();
    quint16 port() const;
    QString errorString() const;
    Mode mode() const;

    QList<QByteArray> receivedLines() const; // all connections, in order, without CRLF
    void clearReceivedLines();
    int connectionCount() const;
    int disconnectionCount() const;
    int handshakeCount() const;       // completed TLS handshakes
    QStringList socketErrors() const; // server-side errors, e.g. a handshake the client refused

    // These keep processing the calling thread's events, so event-driven clients make progress.
    bool waitForLines(qsizetype count, int timeoutMs = 10000) const;
    bool waitForDisconnections(int count, int timeoutMs = 10000) const;

    static QByteArray tagOf(const QByteArray& line);     // first word
    static QByteArray commandOf(const QByteArray& line); // second word, upper case

    // Replies by command name (upper case keys); anything else gets "TAG BAD Unknown command".
    static Handler answering(QHash<QByteArray, Answer> answers);
    // A well-behaved server: CAPABILITY, ID, NOOP, LOGIN, GETQUOTAROOT (512 of 1024 KiB), LOGOUT.
    // Change single entries for the case at hand and pass the table to answering().
    static QHash<QByteArray, Answer> standardAnswers();
    // A plain server on a free port that accepts and never says anything; null when it cannot listen.
    static std::unique_ptr<FakeImapServer> silent();
    // Answers as answering(answers) does until LOGIN comes; then sets *loginArrived and keeps the check
    // waiting for good, with "* OK still working" every 200 ms (for stops during a check).
    static Script stallingAtLogin(std::atomic<bool>* loginArrived,
                                  QHash<QByteArray, Answer> answers = standardAnswers());

private:
    class Private;
    std::unique_ptr<Private> d;
};
