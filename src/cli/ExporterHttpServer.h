#pragma once

#include "cli/WebConfig.h"

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TBoundedHttpServer;

// The body of one answer to /metrics, in pieces that are sent one after the other without being copied.
using TMetricsPieces = std::vector<std::shared_ptr<const std::string>>;

// The HTTP(S) listener of qiv2-cli serve: GET /metrics, /-/healthy and /-/ready; anything else 404, any
// other method 405. With users in the web configuration every request needs one of them (401 otherwise).
//
// Requests are bounded: the request line and headers together at most kMaxRequestHead, no body read; the
// whole request (with the TLS handshake) must arrive within kRequestTimeoutMs of the connection's accept (or
// a second of its turn, after a wait) and the answer be taken within kResponseTimeoutMs, else the connection
// is closed. One request per connection, kThreads served at once, at most kMaxWaiting waiting for their turn
// (a new one beyond ends the oldest).
class TExporterHttpServer {
public:
    static constexpr int kMaxRequestHead = 8 * 1024;
    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kResponseTimeoutMs = 10000;
    static constexpr int kThreads = 8;
    static constexpr int kMaxWaiting = 32;

    // metrics is called for each scrape and ready for each /-/ready, on the server's threads.
    TExporterHttpServer(TWebConfig config, std::function<TMetricsPieces()> metrics,
                        std::function<bool()> ready);
    ~TExporterHttpServer();
    TExporterHttpServer(const TExporterHttpServer&) = delete;
    TExporterHttpServer& operator=(const TExporterHttpServer&) = delete;

    // Loads the TLS certificate and key, binds host:port (0: a free port) and starts serving. Throws
    // TQiv2Error when it cannot.
    void Start(const QString& host, int port);
    int Port() const { return FPort; }
    // Ends the connections under way and waits for the server's threads.
    void Stop();

private:
    TWebConfig FConfig;
    std::function<TMetricsPieces()> FMetrics;
    std::function<bool()> FReady;
    std::unique_ptr<TBoundedHttpServer> FServer;
    std::thread FListenThread;
    int FPort = 0;
};
