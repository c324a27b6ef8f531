#include "cli/ExporterHttpServer.h"

#include "cli/ConnectionLoop.h"
#include "cli/FailedLoginLimit.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kTextType[] = "text/plain; charset=utf-8";

QString openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// One request as cpp-httplib reads and answers it: the head that has come whole, nothing read beyond it, and
// the answer gathered in pieces for the connection loop to send. Text written from a shared piece (Share) is
// referred to, not copied.
class TAnswerStream : public httplib::Stream {
public:
    TAnswerStream(int fd, const std::string& head) : FFd(fd), FHead(head) {}

    bool is_readable() const override { return FRead < FHead.size(); }
    bool is_writable() const override { return true; }

    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, FHead.size() - FRead);
        if (n == 0)
            return -1;
        std::memcpy(ptr, FHead.data() + FRead, n);
        FRead += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (size == 0)
            return 0;
        const auto at = reinterpret_cast<uintptr_t>(ptr);
        for (const auto& text : FShared) {
            const auto start = reinterpret_cast<uintptr_t>(text->data());
            if (at >= start && at + size <= start + text->size()) {
                FAnswer.push_back({text, at - start, size});
                FOwned.reset();
                return ssize_t(size);
            }
        }
        if (!FOwned) {
            FOwned = std::make_shared<std::string>();
            FAnswer.push_back({FOwned, 0, 0});
        }
        FOwned->append(ptr, size);
        FAnswer.back().length += size;
        return ssize_t(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return FFd; }

    void Share(const TMetricsPieces& texts) { FShared.insert(FShared.end(), texts.begin(), texts.end()); }
    TAnswer Take() { return std::move(FAnswer); }

private:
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

    const int FFd;
    const std::string& FHead;
    size_t FRead = 0;
    TMetricsPieces FShared;
    std::shared_ptr<std::string> FOwned; // the piece written to now
    TAnswer FAnswer;
};

// The stream of the request this thread answers, for the /metrics route to share the round's text with.
thread_local TAnswerStream* tAnswering = nullptr;

// Range is ignored (a server may): cpp-httplib would answer a list of overlapping ranges with a multipart
// body many times the size of the whole. Its lines go before cpp-httplib reads the head, since it refuses
// one it cannot parse (416) where it should ignore it.
void dropRangeHeaders(std::string& head) {
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const size_t start = line + 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        static const char name[] = "range:";
        const bool range =
            end - start >= sizeof name - 1 && ::strncasecmp(head.data() + start, name, sizeof name - 1) == 0;
        if (range)
            head.erase(start, end + 2 - start);
        else
            line = end;
    }
}

enum class TLogin { Allowed, Refused, Limited };

// Basic authentication against the web configuration's bcrypt hashes, with failed logins limited per
// client address. A password once found right is remembered as its SHA-256, so a scrape every few seconds
// costs no bcrypt each time.
class TBasicAuth {
public:
    explicit TBasicAuth(QMap<QString, QByteArray> users) : FUsers(std::move(users)) {}

    bool Required() const { return !FUsers.isEmpty(); }

    TLogin Check(const std::string& header, const std::string& client) {
        static const std::string scheme = "Basic ";
        if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
            return TLogin::Refused;
        const auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(header.substr(scheme.size())), QByteArray::AbortOnBase64DecodingErrors);
        const qsizetype colon = decoded.decoded.indexOf(':');
        if (!decoded || colon < 0)
            return TLogin::Refused;
        // Before any password is looked at, a remembered one included: the limit is on guesses.
        if (!FLimit.Take(client, TFailedLoginLimit::Clock::now())) {
            noteLimited(client);
            return TLogin::Limited;
        }
        const QString user = QString::fromUtf8(decoded.decoded.left(colon));
        const QByteArray password = decoded.decoded.mid(colon + 1);
        const auto it = FUsers.constFind(user);
        const bool known = it != FUsers.constEnd();
        const QByteArray digest = QCryptographicHash::hash(password, QCryptographicHash::Sha256);
        bool right = false;
        {
            std::lock_guard lock(FLock);
            const auto remembered = FRemembered.constFind(user);
            right = known && remembered != FRemembered.constEnd() &&
                    CRYPTO_memcmp(remembered->constData(), digest.constData(), size_t(digest.size())) == 0;
        }
        if (!right) {
            // An unknown user costs a bcrypt as well, against a real hash, so the time taken does not tell
            // which users exist.
            right = CheckBcryptPassword(password, known ? *it : FUsers.first()) && known;
            if (right) {
                std::lock_guard lock(FLock);
                FRemembered.insert(user, digest);
            }
        }
        if (!right)
            return TLogin::Refused;
        FLimit.GiveBack(client, TFailedLoginLimit::Clock::now());
        return TLogin::Allowed;
    }

private:
    // One line a minute at most, however many addresses guess.
    void noteLimited(const std::string& client) {
        const auto now = TFailedLoginLimit::Clock::now();
        {
            std::lock_guard lock(FLock);
            if (FLogged && now - *FLogged < std::chrono::minutes(1))
                return;
            FLogged = now;
        }
        LogMessage(QStringLiteral("Too many failed logins from %1: its requests get 429 without a password "
                                  "check (%2 at once, then %3 a second)")
                       .arg(QString::fromStdString(client))
                       .arg(TFailedLoginLimit::kBurst)
                       .arg(TFailedLoginLimit::kPerSecond),
                   TLogLevel::Warn);
    }

    const QMap<QString, QByteArray> FUsers;
    TFailedLoginLimit FLimit;
    std::mutex FLock;
    QMap<QString, QByteArray> FRemembered;
    std::optional<TFailedLoginLimit::Clock::time_point> FLogged;
};

SSL_CTX* tlsContext(const TWebConfig& config) {
    if (!config.UsesTls())
        return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw TQiv2Error("Cannot set up TLS: " + openSslError());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client's renegotiation would be a handshake's work for the server as often as the client likes.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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

// A listening, non-blocking socket on host:port (port 0: a free one, then set to it). Throws TQiv2Error
// saying why it cannot be had.
int listenOn(const QString& host, int& port) {
    const QString address = (host.contains(':') ? '[' + host + ']' : host) + ':' + QString::number(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray name = host.toUtf8();
    const int resolved = ::getaddrinfo(name.isEmpty() ? nullptr : name.constData(),
                                       std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
        throw TQiv2Error(
            "Cannot listen on " + address + ": the host " + host + " cannot be resolved (" +
            QString::fromLocal8Bit(resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved)) +
            ")");
    int error = EADDRNOTAVAIL;
    int sock = -1;
    for (const addrinfo* a = found; a && sock < 0; a = a->ai_next) {
        sock = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (sock < 0) {
            error = errno;
            continue;
        }
        // Address reuse lets a restart bind while old connections wait to close; port reuse would let
        // another process listen on the same port, so it stays off.
        const int yes = 1;
        const int no = 0;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6)
            ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock, SOMAXCONN) != 0) {
            error = errno;
            ::close(sock);
            sock = -1;
        }
    }
    ::freeaddrinfo(found);
    if (sock < 0)
        throw TQiv2Error("Cannot listen on " + address + ": " + QString::fromLocal8Bit(std::strerror(error)));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return sock;
}

} // namespace

// cpp-httplib's server for requests whose head has come whole: it reads the head, routes the request and
// writes the answer, all into a TAnswerStream; the connection loop does the sockets' work.
class TRequestAnswerer : public httplib::Server {
public:
    // cpp-httplib writes a body only while it has a listening socket (it takes none for a sign of its
    // stop): it is given ours, which it never uses otherwise.
    explicit TRequestAnswerer(int listener) { svr_sock_ = listener; }
    ~TRequestAnswerer() override { svr_sock_ = INVALID_SOCKET; }

    TAnswer Answer(int fd, std::string head) {
        dropRangeHeaders(head);
        TAnswerStream stream(fd, head);
        tAnswering = &stream;
        bool closed = true;
        process_request(stream, true, closed, [](httplib::Request&) {});
        tAnswering = nullptr;
        return stream.Take();
    }
};

TExporterHttpServer::TExporterHttpServer(TWebConfig config, std::function<TMetricsPieces()> metrics,
                                         std::function<bool()> ready)
    : FConfig(std::move(config)), FMetrics(std::move(metrics)), FReady(std::move(ready)) {}

TExporterHttpServer::~TExporterHttpServer() {
    Stop();
}

void TExporterHttpServer::Start(const QString& host, int port) {
    Stop();
    SSL_CTX* tls = tlsContext(FConfig);
    int listener = -1;
    try {
        listener = listenOn(host, port);
    } catch (...) {
        if (tls)
            SSL_CTX_free(tls);
        throw;
    }
    auto answerer = std::make_unique<TRequestAnswerer>(listener);
    answerer->set_payload_max_length(0);
    auto auth = std::make_shared<TBasicAuth>(FConfig.Users);
    answerer->set_pre_routing_handler([auth](const httplib::Request& req, httplib::Response& res) {
        const TLogin login = auth->Required()
                                 ? auth->Check(req.get_header_value("Authorization"), req.remote_addr)
                                 : TLogin::Allowed;
        if (login == TLogin::Limited) {
            res.status = 429;
            res.set_header("Retry-After", "1");
            res.set_content("Too Many Requests\n", kTextType);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (login == TLogin::Refused) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"qiv2\", charset=\"UTF-8\"");
            res.set_content("Unauthorized\n", kTextType);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET") {
            res.status = 405;
            res.set_header("Allow", "GET");
            res.set_content("Method Not Allowed\n", kTextType);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    answerer->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404)
            res.set_content("Not Found\n", kTextType);
    });
    answerer->Get("/metrics", [metrics = FMetrics](const httplib::Request&, httplib::Response& res) {
        auto pieces = std::make_shared<const TMetricsPieces>(metrics());
        if (tAnswering)
            tAnswering->Share(*pieces);
        size_t total = 0;
        for (const auto& piece : *pieces)
            total += piece->size();
        res.set_content_provider(
            total, kMetricsType, [pieces](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t at = 0;
                for (const auto& piece : *pieces) {
                    if (offset < at + piece->size()) {
                        const size_t from = offset - at;
                        return sink.write(piece->data() + from, std::min(piece->size() - from, length));
                    }
                    at += piece->size();
                }
                return false;
            });
    });
    answerer->Get("/-/healthy", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Healthy.\n", kTextType);
    });
    answerer->Get("/-/ready", [ready = FReady](const httplib::Request&, httplib::Response& res) {
        if (ready()) {
            res.set_content("Ready.\n", kTextType);
        } else {
            res.status = 503;
            res.set_content("Not ready: the first round of checks has not ended yet.\n", kTextType);
        }
    });

    FAnswerer = std::move(answerer);
    FPort = port;
    FLoop = std::make_unique<TConnectionLoop>(
        listener, tls,
        [a = FAnswerer.get()](int fd, const std::string& head) { return a->Answer(fd, head); });
}

void TExporterHttpServer::Stop() {
    FLoop.reset();
    FAnswerer.reset();
}
