#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

// A piece of an answer: length bytes of text from offset. Shared, so that an answer sends a text others hold
// (a round's metrics) without copying it.
struct TAnswerPiece {
    std::shared_ptr<const std::string> text;
    size_t offset = 0;
    size_t length = 0;
};
using TAnswer = std::vector<TAnswerPiece>;

// The connections of an HTTP(S) listener, none able to hold up another. One thread, the loop, does every
// socket's work without blocking: it accepts, makes the TLS handshakes, gathers each request head and sends
// each answer; kThreads threads only answer requests whose head has come whole, in the order they came.
//
// A connection has kRequestTimeoutMs from its accept for the handshake and the head (request line and
// headers, at most kMaxRequestHead), then kResponseTimeoutMs to take its answer; after it a last 200 ms for
// the client to close first. One request per connection, at most kMaxConnections open: a new one beyond
// takes the place of the connection that has been silent longest (one that sent nothing before one that
// sent something, then one whose answer is out, then the one whose answer has been stuck longest), so a
// crowd of idle clients never keeps out one that sends its request.
class TConnectionLoop {
public:
    static constexpr size_t kMaxRequestHead = 8 * 1024;
    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kResponseTimeoutMs = 10000;
    static constexpr int kThreads = 8;
    static constexpr size_t kMaxConnections = 128;

    // The answer to a request whose head came on fd (the head ends with its empty line; fd is there for its
    // addresses only). Called on the answering threads; an empty answer closes the connection.
    using TAnswerer = std::function<TAnswer(int fd, const std::string& head)>;

    // Serves listener (a listening, non-blocking socket) with TLS when tls is set; takes both over, also when
    // it throws (std::system_error: no eventfd to be had).
    TConnectionLoop(int listener, ssl_ctx_st* tls, TAnswerer answerer);
    ~TConnectionLoop();
    TConnectionLoop(const TConnectionLoop&) = delete;
    TConnectionLoop& operator=(const TConnectionLoop&) = delete;

    // Closes every connection and the listener, and waits for the threads.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;
    struct TConnection;

    void run();
    void answerRequests();
    void wake();
    void acceptNew(Clock::time_point& pausedUntil);
    bool makeRoom();
    void takeAnswered();
    void step(TConnection& c);
    void gather(TConnection& c);
    void handshake(TConnection& c);
    void readHead(TConnection& c);
    void send(TConnection& c);
    void linger(TConnection& c);

    const int FListener;
    ssl_ctx_st* const FTls;
    const TAnswerer FAnswerer;
    const int FWake;                                 // an eventfd: answers are ready, or stop
    std::vector<std::unique_ptr<TConnection>> FOpen; // the loop's alone

    std::mutex FLock; // guards the two hand-overs and FStopping's change
    std::condition_variable FRequestCame;
    std::deque<TConnection*> FRequests;  // heads come whole, for the answering threads
    std::vector<TConnection*> FAnswered; // answers made, for the loop
    std::atomic<bool> FStopping = false;

    std::vector<std::thread> FAnswering;
    std::thread FLoop;
};
