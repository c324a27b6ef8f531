#include "cli/ExporterHttpServer.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <httplib.h>
#include <mutex>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t kWriteChunk = 64 * 1024;
constexpr int kTurnGraceMs = 1000;

// Until fd is ready for events or the deadline passes. A hang-up or error counts as ready: the next read or
// write says what it was.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// What to wait for before an OpenSSL call that could not go on may be tried again; 0 when it failed.
short sslWaitEvents(SSL* ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return POLLIN;
    case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}

QString openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// One connection's bytes, over TCP or TLS on a non-blocking socket: the request may take at most
// kMaxRequestHead and must be there by the request's deadline; the answer must go out within
// kResponseTimeoutMs of its first byte. A slow or endless client only loses its own connection.
class TConnectionStream : public httplib::Stream {
public:
    TConnectionStream(int fd, SSL* ssl, Clock::time_point requestDeadline)
        : FFd(fd), FSsl(ssl), FRequestDeadline(requestDeadline) {}

    bool is_readable() const override {
        return FStart < FEnd || (FSsl && SSL_pending(FSsl) > 0) || waitFor(FFd, POLLIN, FRequestDeadline);
    }
    bool is_writable() const override { return waitFor(FFd, POLLOUT, writeDeadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (FStart == FEnd && !fill())
            return -1;
        const size_t n = std::min(size, FEnd - FStart);
        std::memcpy(ptr, FBuffer + FStart, n);
        FStart += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            // The same arguments again after a "want": OpenSSL asks for that.
            const size_t chunk = std::min(size - done, size_t(1) << 20);
            if (FSsl) {
                const int n = SSL_write(FSsl, ptr + done, int(chunk));
                if (n > 0) {
                    done += size_t(n);
                    continue;
                }
                const short events = sslWaitEvents(FSsl, n);
                if (!events || !waitFor(FFd, events, writeDeadline()))
                    return -1;
            } else {
                const ssize_t n = ::send(FFd, ptr + done, chunk, MSG_NOSIGNAL);
                if (n > 0) {
                    done += size_t(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                    !waitFor(FFd, POLLOUT, writeDeadline()))
                    return -1;
            }
        }
        return ssize_t(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return FFd; }

private:
    bool fill() {
        const size_t room =
            std::min(sizeof FBuffer, size_t(TExporterHttpServer::kMaxRequestHead) - FReceived);
        if (room == 0)
            return false; // the request is larger than a scrape's ever is
        for (;;) {
            if (FSsl) {
                const int n = SSL_read(FSsl, FBuffer, int(room));
                if (n > 0)
                    return took(size_t(n));
                const short events = sslWaitEvents(FSsl, n);
                if (!events || !waitFor(FFd, events, FRequestDeadline))
                    return false;
            } else {
                const ssize_t n = ::recv(FFd, FBuffer, room, 0);
                if (n > 0)
                    return took(size_t(n));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                    !waitFor(FFd, POLLIN, FRequestDeadline))
                    return false;
            }
        }
    }
    bool took(size_t n) {
        FStart = 0;
        FEnd = n;
        FReceived += n;
        return true;
    }

    Clock::time_point writeDeadline() const {
        if (!FWriteDeadline)
            FWriteDeadline =
                Clock::now() + std::chrono::milliseconds(TExporterHttpServer::kResponseTimeoutMs);
        return *FWriteDeadline;
    }

    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        char host[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (get(FFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof host, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    int FFd;
    SSL* FSsl;
    Clock::time_point FRequestDeadline;
    mutable std::optional<Clock::time_point> FWriteDeadline;
    char FBuffer[4096];
    size_t FStart = 0;
    size_t FEnd = 0;
    size_t FReceived = 0;
};

// The connection a thread of TConnectionQueue serves: when it was accepted, or that it is to be closed at
// once.
struct TTurn {
    Clock::time_point accepted;
    bool dropped = false;
};
thread_local std::optional<TTurn> tTurn;

// cpp-httplib's pool of threads, but a connection's time counts from its accept (a client that waited gets a
// short grace at its turn, enough for a request already sent) and at most kMaxWaiting wait: a flood of idle
// connections costs each little more than its own time, not that of all before it.
class TConnectionQueue : public httplib::TaskQueue {
public:
    explicit TConnectionQueue(int threads) {
        for (int i = 0; i < threads; ++i)
            FThreads.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        std::function<void()> oldest;
        {
            std::lock_guard lock(FLock);
            FWaiting.push_back({std::move(fn), {Clock::now()}});
            if (FWaiting.size() > size_t(TExporterHttpServer::kMaxWaiting)) {
                oldest = std::move(FWaiting.front().serve);
                FWaiting.pop_front();
            }
        }
        FArrived.notify_one();
        if (oldest)
            run({std::move(oldest), {Clock::now(), true}});
    }

    void shutdown() override {
        {
            std::lock_guard lock(FLock);
            FShutdown = true;
        }
        FArrived.notify_all();
        for (std::thread& t : FThreads)
            t.join();
    }

private:
    struct TConnection {
        std::function<void()> serve;
        TTurn turn;
    };

    static void run(const TConnection& c) {
        tTurn = c.turn;
        c.serve();
        tTurn.reset();
    }

    // Until shut down and nothing waits any longer.
    void work() {
        for (;;) {
            TConnection next;
            {
                std::unique_lock lock(FLock);
                FArrived.wait(lock, [this] { return FShutdown || !FWaiting.empty(); });
                if (FWaiting.empty())
                    return;
                next = std::move(FWaiting.front());
                FWaiting.pop_front();
            }
            run(next);
        }
    }

    std::vector<std::thread> FThreads;
    std::mutex FLock;
    std::condition_variable FArrived;
    std::deque<TConnection> FWaiting;
    bool FShutdown = false;
};

// Basic authentication against the web configuration's bcrypt hashes. A password once found right is
// remembered as its SHA-256, so a scrape every few seconds costs no bcrypt each time.
class TBasicAuth {
public:
    explicit TBasicAuth(QMap<QString, QByteArray> users) : FUsers(std::move(users)) {}

    bool Required() const { return !FUsers.isEmpty(); }

    bool Allows(const std::string& header) {
        static const std::string scheme = "Basic ";
        if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
            return false;
        const auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(header.substr(scheme.size())), QByteArray::AbortOnBase64DecodingErrors);
        const qsizetype colon = decoded.decoded.indexOf(':');
        if (!decoded || colon < 0)
            return false;
        const QString user = QString::fromUtf8(decoded.decoded.left(colon));
        const QByteArray password = decoded.decoded.mid(colon + 1);
        const auto it = FUsers.constFind(user);
        const bool known = it != FUsers.constEnd();
        const QByteArray digest = QCryptographicHash::hash(password, QCryptographicHash::Sha256);
        {
            std::lock_guard lock(FLock);
            const auto remembered = FRemembered.constFind(user);
            if (known && remembered != FRemembered.constEnd() &&
                CRYPTO_memcmp(remembered->constData(), digest.constData(), size_t(digest.size())) == 0)
                return true;
        }
        // An unknown user costs a bcrypt as well, against a real hash, so the time taken does not tell
        // which users exist.
        const bool right = CheckBcryptPassword(password, known ? *it : FUsers.first()) && known;
        if (right) {
            std::lock_guard lock(FLock);
            FRemembered.insert(user, digest);
        }
        return right;
    }

private:
    const QMap<QString, QByteArray> FUsers;
    std::mutex FLock;
    QMap<QString, QByteArray> FRemembered;
};

} // namespace

// cpp-httplib's server with the connection handling of our own: bounded reads and writes, TLS, and an end
// of every connection at Stop().
class TBoundedHttpServer : public httplib::Server {
public:
    explicit TBoundedHttpServer(SSL_CTX* tls) : FTls(tls) {}
    ~TBoundedHttpServer() override {
        if (FTls)
            SSL_CTX_free(FTls);
    }

    void EndConnections() {
        std::lock_guard lock(FLock);
        FStopping = true;
        for (const int fd : FActive)
            ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool served = false;
        const TTurn turn = tTurn.value_or(TTurn{Clock::now()});
        const Clock::time_point deadline =
            std::max(turn.accepted + std::chrono::milliseconds(TExporterHttpServer::kRequestTimeoutMs),
                     Clock::now() + std::chrono::milliseconds(kTurnGraceMs));
        if (!turn.dropped && enter(sock)) {
            ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
            SSL* ssl = FTls ? SSL_new(FTls) : nullptr;
            const bool secured =
                !FTls || (ssl && SSL_set_fd(ssl, sock) == 1 && handshake(ssl, sock, deadline));
            if (secured) {
                TConnectionStream stream(sock, ssl, deadline);
                bool closed = true;
                served = process_request(stream, true, closed, [](httplib::Request&) {});
            }
            if (ssl) {
                if (served)
                    SSL_shutdown(ssl); // one close_notify, not waited for
                SSL_free(ssl);
            }
            ERR_clear_error();
            leave(sock);
            if (served)
                closeGently(sock); // else nothing was answered that a reset could spoil
        }
        ::close(sock);
        return served;
    }

    static bool handshake(SSL* ssl, int fd, Clock::time_point deadline) {
        for (;;) {
            const int result = SSL_accept(ssl);
            if (result == 1)
                return true;
            const short events = sslWaitEvents(ssl, result);
            if (!events || !waitFor(fd, events, deadline))
                return false;
        }
    }

    // The answer is out; bytes of the client's still unread would make close() send a reset, which can
    // destroy the answer at the client. So: our half closed, then a short wait for the client's.
    static void closeGently(int fd) {
        ::shutdown(fd, SHUT_WR);
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
        char sink[4096];
        for (int rounds = 0; rounds < 16 && waitFor(fd, POLLIN, until); ++rounds)
            if (::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
    }

    bool enter(int fd) {
        std::lock_guard lock(FLock);
        if (FStopping)
            return false;
        FActive.insert(fd);
        return true;
    }
    void leave(int fd) {
        std::lock_guard lock(FLock);
        FActive.erase(fd);
    }

    SSL_CTX* FTls;
    std::mutex FLock;
    std::set<int> FActive;
    bool FStopping = false;
};

namespace {

SSL_CTX* tlsContext(const TWebConfig& config) {
    if (!config.UsesTls())
        return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw TQiv2Error("Cannot set up TLS: " + openSslError());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    QString problem;
    if (SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(config.CertFile).constData()) != 1)
        problem = "Cannot use the certificate " + config.CertFile + ": " + openSslError();
    else if (SSL_CTX_use_PrivateKey_file(ctx, QFile::encodeName(config.KeyFile).constData(),
                                         SSL_FILETYPE_PEM) != 1)
        problem = ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH
                      ? "The private key " + config.KeyFile + " does not belong to the certificate " +
                            config.CertFile
                      : "Cannot use the private key " + config.KeyFile + ": " + openSslError();
    else if (SSL_CTX_check_private_key(ctx) != 1)
        problem =
            "The private key " + config.KeyFile + " does not belong to the certificate " + config.CertFile;
    ERR_clear_error();
    if (!problem.isEmpty()) {
        SSL_CTX_free(ctx);
        throw TQiv2Error(problem);
    }
    return ctx;
}

} // namespace

TExporterHttpServer::TExporterHttpServer(TWebConfig config, std::function<TMetricsPieces()> metrics,
                                         std::function<bool()> ready)
    : FConfig(std::move(config)), FMetrics(std::move(metrics)), FReady(std::move(ready)) {}

TExporterHttpServer::~TExporterHttpServer() {
    Stop();
}

void TExporterHttpServer::Start(const QString& host, int port) {
    Stop();
    auto server = std::make_unique<TBoundedHttpServer>(tlsContext(FConfig));
    server->new_task_queue = [] { return new TConnectionQueue(kThreads); };
    // Address reuse lets a restart bind while old connections wait to close; the library's default, port
    // reuse, would let another process listen on the same port.
    server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_payload_max_length(0);
    auto auth = std::make_shared<TBasicAuth>(FConfig.Users);
    server->set_pre_routing_handler([auth](const httplib::Request& req, httplib::Response& res) {
        if (auth->Required() && !auth->Allows(req.get_header_value("Authorization"))) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"qiv2\", charset=\"UTF-8\"");
            res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET") {
            res.status = 405;
            res.set_header("Allow", "GET");
            res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404)
            res.set_content("Not Found\n", "text/plain; charset=utf-8");
    });
    server->Get("/metrics", [metrics = FMetrics](const httplib::Request&, httplib::Response& res) {
        auto pieces = std::make_shared<const TMetricsPieces>(metrics());
        size_t total = 0;
        for (const auto& piece : *pieces)
            total += piece->size();
        res.set_content_provider(
            total, kMetricsType, [pieces](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t at = 0;
                for (const auto& piece : *pieces) {
                    if (offset < at + piece->size()) {
                        const size_t from = offset - at;
                        return sink.write(piece->data() + from,
                                          std::min({piece->size() - from, length, kWriteChunk}));
                    }
                    at += piece->size();
                }
                return false;
            });
    });
    server->Get("/-/healthy", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Healthy.\n", "text/plain; charset=utf-8");
    });
    server->Get("/-/ready", [ready = FReady](const httplib::Request&, httplib::Response& res) {
        if (ready()) {
            res.set_content("Ready.\n", "text/plain; charset=utf-8");
        } else {
            res.status = 503;
            res.set_content("Not ready: the first round of checks has not ended yet.\n",
                            "text/plain; charset=utf-8");
        }
    });

    const std::string bindHost = host.toStdString();
    const int bound =
        port == 0 ? server->bind_to_any_port(bindHost) : (server->bind_to_port(bindHost, port) ? port : -1);
    if (bound <= 0)
        throw TQiv2Error("Cannot listen on " + host + ":" + QString::number(port) + ": " +
                         QString::fromLocal8Bit(std::strerror(errno)));
    FServer = std::move(server);
    FPort = bound;
    FListenThread = std::thread([s = FServer.get()] { s->listen_after_bind(); });
    // A stop() before the loop runs would be lost and the join would wait forever.
    for (int waited = 0; !FServer->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TExporterHttpServer::Stop() {
    if (!FServer)
        return;
    FServer->EndConnections();
    FServer->stop();
    if (FListenThread.joinable())
        FListenThread.join();
    FServer.reset();
}
