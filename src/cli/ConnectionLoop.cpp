/*
 * Serves the connections of one listener on a single loop thread that polls an eventfd, the
 * listener and every connection not being answered, and moves each ready socket through its
 * stages: handshake, head, answering, sending, closing, done. A whole head goes into FRequests
 * under FLock. An answering thread takes it, calls the answerer, puts the connection on FAnswered
 * and writes the eventfd, which wakes the loop's poll so takeAnswered can start sending. While a
 * connection is Answering the loop neither polls, erases nor evicts it, so the pointer the
 * answering thread holds stays valid.
 */
#include "cli/ConnectionLoop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace {

// kLinger is how long a Closing connection waits for the client to close; kLingerReads is how many
// reads of leftover client bytes it takes before closing anyway.
constexpr auto kLinger = std::chrono::milliseconds(200);
constexpr int kLingerReads = 16;
// Accepting stops this long when the process has no file descriptor left, until connections have ended.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Accepts at most this many per wake, so a flood of new connections cannot starve the open ones of
// the loop.
constexpr int kAcceptBatch = 16;
// At most this many bytes go to one SSL_write call.
constexpr size_t kTlsRecord = 16 * 1024;
// Pieces per sendmsg; the rest go in the following calls.
constexpr int kMaxIov = 64;

// After an OpenSSL call that did not get through: what to wait for before the same call again; 0 when the
// connection failed.
short sslWaitFor(SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    // OpenSSL's error queue is per thread, so what is left on it would disturb the next
    // SSL_get_error on the loop thread.
    ERR_clear_error();
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return POLLIN;
    case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}

} // namespace

enum class TStage {
    Handshake, // TLS, before the request
    Head,      // gathering the request head
    Answering, // with the answering threads: the loop leaves it alone
    Sending,
    Closing, // the answer is out; the client may close first
    Done,    // to be closed
};

struct TConnectionLoop::TConnection {
    // A plain connection starts at Head; one deadline from the accept covers both the handshake
    // and the head.
    TConnection(int socket, SSL* tls, Clock::time_point now)
        : fd(socket), ssl(tls), stage(tls ? TStage::Handshake : TStage::Head), accepted(now), progress(now),
          deadline(now + std::chrono::milliseconds(kRequestTimeoutMs)) {}
    // Erasing a connection from FOpen is what closes its socket.
    ~TConnection() {
        if (ssl)
            SSL_free(ssl);
        ::close(fd);
    }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // Whether it is a place to give to a new connection, and how early: the lower, the sooner.
    std::tuple<int, Clock::time_point> evictionOrder() const {
        switch (stage) {
        case TStage::Done:
            return {0, deadline};
        case TStage::Handshake:
        case TStage::Head:
            return heard ? std::tuple{2, progress} : std::tuple{1, accepted};
        case TStage::Closing:
            return {3, deadline};
        case TStage::Sending:
            return {4, progress};
        case TStage::Answering:
            break;
        }
        return {INT_MAX, deadline};
    }

    // After a recv or send that moved nothing (n): wait for events when the socket was empty or full, else
    // the connection is done.
    void waitOrEnd(ssize_t n, short events) {
        // recv returning 0 (the peer closed) or any other error ends the connection; only an empty
        // or full socket waits.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            waitFor = events;
        else
            stage = TStage::Done;
    }
    // The same after an OpenSSL call that did not get through.
    void sslWaitOrEnd(int result) {
        // The assignment is the test: a zero wait means the TLS connection failed.
        if (!(waitFor = sslWaitFor(ssl, result)))
            stage = TStage::Done;
    }

    const int fd;
    SSL* const ssl;
    TStage stage;
    const Clock::time_point accepted;
    Clock::time_point progress; // the last bytes that came or went
    Clock::time_point deadline;
    bool heard = false; // anything came from the client
    short waitFor = POLLIN;
    std::string head;
    // Handed over under FLock in both directions, so the loop reads it only after swapping
    // FAnswered out.
    TAnswer answer; // written by an answering thread, then the loop's again
    // piece is the index of the answer piece being sent, offset the bytes of it already sent.
    size_t piece = 0;
    size_t offset = 0;
    int lingerReads = 0;
};

TConnectionLoop::TConnectionLoop(int listener, ssl_ctx_st* tls, TAnswerer answerer)
    : FListener(listener), FTls(tls), FAnswerer(std::move(answerer)), FWake(::eventfd(0, EFD_CLOEXEC)) {
    // The listener and the TLS context are freed here because the constructor takes both over even
    // when it throws.
    if (FWake < 0) {
        const int error = errno;
        ::close(FListener);
        if (FTls)
            SSL_CTX_free(FTls);
        throw std::system_error(error, std::generic_category(), "Cannot serve connections");
    }
    for (int i = 0; i < kThreads; ++i)
        FAnswering.emplace_back([this] { answerRequests(); });
    FLoop = std::thread([this] { run(); });
}

TConnectionLoop::~TConnectionLoop() {
    Stop();
    ::close(FWake);
    ::close(FListener);
    if (FTls)
        SSL_CTX_free(FTls);
}

void TConnectionLoop::Stop() {
    // A second call, such as the destructor's after an explicit Stop, returns here.
    if (!FLoop.joinable())
        return;
    {
        std::lock_guard lock(FLock);
        // Set under FLock so an answering thread between its predicate check and its wait cannot
        // miss it.
        FStopping = true;
    }
    FRequestCame.notify_all();
    for (std::thread& t : FAnswering)
        t.join();
    // Unblocks the loop's poll so run sees FStopping and leaves.
    wake();
    FLoop.join();
    // The queues still hold pointers to connections the loop has already destroyed.
    FRequests.clear();
    FAnswered.clear();
}

void TConnectionLoop::wake() {
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter; several wakes before a read make one readiness.
    [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
}

void TConnectionLoop::answerRequests() {
    for (;;) {
        TConnection* c = nullptr;
        {
            std::unique_lock lock(FLock);
            // At a stop, requests still queued are left unanswered.
            FRequestCame.wait(lock, [this] { return FStopping || !FRequests.empty(); });
            if (FStopping)
                return;
            c = FRequests.front();
            FRequests.pop_front();
        }
        TAnswer answer;
        try {
            // The answerer runs without FLock, so the answering threads work in parallel.
            answer = FAnswerer(c->fd, c->head);
        } catch (const std::exception&) {
            answer.clear(); // out of memory: the connection closes
        }
        {
            std::lock_guard lock(FLock);
            c->answer = std::move(answer);
            FAnswered.push_back(c);
        }
        wake();
    }
}

void TConnectionLoop::run() {
    std::vector<pollfd> fds;
    std::vector<TConnection*> polled;
    Clock::time_point acceptPausedUntil;
    while (!FStopping) {
        const Clock::time_point now = Clock::now();
        // Erasing closes Done connections and those past their deadline, but not an Answering one,
        // whose pointer an answering thread holds.
        std::erase_if(FOpen, [now](const std::unique_ptr<TConnection>& c) {
            return c->stage == TStage::Done || (c->stage != TStage::Answering && c->deadline <= now);
        });
        fds.clear();
        polled.clear();
        const bool accepting = now >= acceptPausedUntil;
        fds.push_back({FWake, POLLIN, 0});
        // Poll ignores a negative descriptor, which stops accepting during a pause without moving
        // the indexes.
        fds.push_back({accepting ? FListener : -1, POLLIN, 0});
        // While paused, the end of the pause is a wake-up time too.
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
        for (const auto& c : FOpen) {
            if (c->stage == TStage::Answering)
                continue;
            fds.push_back({c->fd, c->waitFor, 0});
            polled.push_back(c.get());
            next = std::min(next, c->deadline);
        }
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = int(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, INT_MAX));
        if (::poll(fds.data(), fds.size(), timeout) < 0)
            continue; // EINTR; nothing else can fail here
        if (fds[0].revents) {
            // Reading resets the counter, else the eventfd would keep poll waking.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(FWake, &count, sizeof count);
        }
        takeAnswered();
        // Entries 0 and 1 are the eventfd and the listener, so connection i is at i + 2.
        for (size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 2].revents)
                step(*polled[i]);
        // Accepting comes after the stepping because makeRoom may destroy a connection that polled
        // still points to.
        if (fds[1].revents)
            acceptNew(acceptPausedUntil);
    }
    FOpen.clear();
}

void TConnectionLoop::acceptNew(Clock::time_point& pausedUntil) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        // Non-blocking and close-on-exec are set in the same call.
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: accepting pauses for kAcceptPause; any other error,
            // such as an empty backlog, only ends this batch.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        // At kMaxConnections a new connection takes the place of the one makeRoom evicts.
        if (FOpen.size() >= kMaxConnections && !makeRoom()) {
            ::close(fd); // every place holds a request being answered
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        SSL* ssl = nullptr;
        // A TLS connection that cannot get its SSL object is closed at once.
        if (FTls && (!(ssl = SSL_new(FTls)) || SSL_set_fd(ssl, fd) != 1)) {
            ERR_clear_error();
            if (ssl)
                SSL_free(ssl);
            ::close(fd);
            continue;
        }
        FOpen.push_back(std::make_unique<TConnection>(fd, ssl, Clock::now()));
        gather(*FOpen.back()); // its first bytes are often there already
    }
}

bool TConnectionLoop::makeRoom() {
    const auto victim = std::min_element(FOpen.begin(), FOpen.end(), [](const auto& a, const auto& b) {
        return a->evictionOrder() < b->evictionOrder();
    });
    // The lowest order is Answering only when every open connection is being answered.
    if (victim == FOpen.end() || (*victim)->stage == TStage::Answering)
        return false;
    FOpen.erase(victim);
    return true;
}

void TConnectionLoop::takeAnswered() {
    std::vector<TConnection*> answered;
    {
        std::lock_guard lock(FLock);
        // Swapped out so FLock is held only for the exchange, not while sending.
        answered.swap(FAnswered);
    }
    const Clock::time_point now = Clock::now();
    for (TConnection* c : answered) {
        if (c->answer.empty()) {
            c->stage = TStage::Done;
            continue;
        }
        c->stage = TStage::Sending;
        c->progress = now;
        // The response time counts from when the answer is ready, not from the accept.
        c->deadline = now + std::chrono::milliseconds(kResponseTimeoutMs);
        // Sending starts at once; a small answer often goes out whole in this call.
        send(*c);
    }
}

void TConnectionLoop::step(TConnection& c) {
    switch (c.stage) {
    case TStage::Handshake:
    case TStage::Head:
        gather(c);
        break;
    case TStage::Sending:
        send(c);
        break;
    case TStage::Closing:
        linger(c);
        break;
    case TStage::Answering:
    case TStage::Done:
        break;
    }
}

void TConnectionLoop::gather(TConnection& c) {
    // For TLS the count is the raw bytes read from the socket's BIO, so handshake bytes count as
    // hearing from the client; for plain sockets it is the head's growth.
    const auto received = [&c] { return c.ssl ? BIO_number_read(SSL_get_rbio(c.ssl)) : c.head.size(); };
    const uint64_t before = received();
    c.stage == TStage::Handshake ? handshake(c) : readHead(c);
    // Progress ranks the connection for eviction; it does not move the deadline.
    if (received() != before) {
        c.heard = true;
        c.progress = Clock::now();
    }
}

void TConnectionLoop::handshake(TConnection& c) {
    const int result = SSL_accept(c.ssl);
    if (result == 1) {
        c.stage = TStage::Head;
        // Reads the head right away, since it may have come along with the end of the handshake.
        readHead(c);
    } else {
        c.sslWaitOrEnd(result);
    }
}

void TConnectionLoop::readHead(TConnection& c) {
    static const std::string end = "\r\n\r\n";
    char buffer[4096];
    for (;;) {
        // Caps the head at kMaxRequestHead: with 6144 bytes gathered, room is min(4096, 2048) =
        // 2048.
        const size_t room = std::min(sizeof buffer, kMaxRequestHead - c.head.size());
        if (room == 0) {
            c.stage = TStage::Done; // larger than a scrape's ever is
            return;
        }
        ssize_t n = 0;
        if (c.ssl) {
            const int result = SSL_read(c.ssl, buffer, int(room));
            if (result <= 0) {
                c.sslWaitOrEnd(result);
                return;
            }
            n = result;
        } else {
            do
                n = ::recv(c.fd, buffer, room, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                c.waitOrEnd(n, POLLIN);
                return;
            }
        }
        // A terminator split between reads can start at most three bytes before the new data: with
        // 100 bytes gathered, the search starts at 97.
        const size_t from = c.head.size() < end.size() ? 0 : c.head.size() - (end.size() - 1);
        c.head.append(buffer, size_t(n));
        if (c.head.find(end, from) != std::string::npos) {
            // Bytes after the empty line stay in head for the answerer; the stage changes before
            // the hand-over so the loop stops polling it.
            c.stage = TStage::Answering;
            {
                std::lock_guard lock(FLock);
                FRequests.push_back(&c);
            }
            FRequestCame.notify_one();
            return;
        }
    }
}

void TConnectionLoop::send(TConnection& c) {
    // Spreads sent bytes over the pieces: with lengths 10 and 20, offset 4 and 12 bytes sent, 6
    // finish piece 0 and 6 go into piece 1, leaving offset 6.
    const auto advance = [&c](size_t sent) {
        c.progress = Clock::now();
        while (sent > 0) {
            const size_t taken = std::min(sent, c.answer[c.piece].length - c.offset);
            c.offset += taken;
            sent -= taken;
            if (c.offset == c.answer[c.piece].length) {
                ++c.piece;
                c.offset = 0;
            }
        }
    };
    while (c.piece < c.answer.size()) {
        if (c.ssl) {
            // After a "want", OpenSSL asks for the same call again: the same place and length it is.
            const TAnswerPiece& p = c.answer[c.piece];
            const int result = SSL_write(c.ssl, p.text->data() + p.offset + c.offset,
                                         int(std::min(kTlsRecord, p.length - c.offset)));
            if (result <= 0) {
                c.sslWaitOrEnd(result);
                return;
            }
            advance(size_t(result));
        } else {
            iovec parts[kMaxIov];
            int count = 0;
            // Up to kMaxIov pieces from the current one, the first without the bytes already sent.
            for (size_t i = c.piece; i < c.answer.size() && count < kMaxIov; ++i) {
                const TAnswerPiece& p = c.answer[i];
                const size_t skip = i == c.piece ? c.offset : 0;
                parts[count++] = {const_cast<char*>(p.text->data() + p.offset + skip), p.length - skip};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = size_t(count);
            ssize_t n = 0;
            do
                n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                c.waitOrEnd(n, POLLOUT);
                return;
            }
            advance(size_t(n));
        }
    }
    // The answer is out. Bytes of the client's still unread would make close() send a reset, which can
    // destroy the answer at the client: so our half is closed, and the client has a moment to close its own.
    c.answer.clear();
    if (c.ssl) {
        SSL_shutdown(c.ssl); // one close_notify, not waited for
        ERR_clear_error();
    }
    ::shutdown(c.fd, SHUT_WR);
    c.stage = TStage::Closing;
    c.waitFor = POLLIN;
    // When kLinger has passed, the loop's erase closes the connection whatever the client did.
    c.deadline = Clock::now() + kLinger;
}

void TConnectionLoop::linger(TConnection& c) {
    char sink[4096];
    for (;;) {
        ssize_t n = 0;
        do
            n = ::recv(c.fd, sink, sizeof sink, 0);
        while (n < 0 && errno == EINTR);
        // A client that closed gives 0 here, which ends the connection.
        if (n <= 0) {
            c.waitOrEnd(n, POLLIN);
            return;
        }
        // The count goes on across calls, so a client that keeps sending is closed after 16 reads.
        if (++c.lingerReads == kLingerReads) {
            c.stage = TStage::Done;
            return;
        }
    }
}
