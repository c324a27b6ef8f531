#pragma once

#include "cli/WebConfig.h"

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TConnectionLoop;
class TRequestAnswerer;

// The body of one answer to /metrics, in pieces that are sent one after the other without being copied.
using TMetricsPieces = std::vector<std::shared_ptr<const std::string>>;

// The HTTP(S) listener of qiv2-cli serve: GET /metrics, /-/healthy and /-/ready; anything else 404, any
// other method 405. With users in the web configuration every request needs one of them (401 otherwise);
// an address with too many wrong passwords gets 429 for a while (TFailedLoginLimit). Range is ignored.
//
// Its connections are TConnectionLoop's: each bounded in size and time on its own, the requests that have
// come whole answered first, a silent connection the first to go when too many are open.
class TExporterHttpServer {
public:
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
    std::unique_ptr<TRequestAnswerer> FAnswerer;
    std::unique_ptr<TConnectionLoop> FLoop; // after FAnswerer: its threads use it, so it goes first
    int FPort = 0;
};
