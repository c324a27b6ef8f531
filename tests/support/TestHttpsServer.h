#pragma once

#include <QString>
#include <memory>
#include <thread>

namespace httplib {
class SSLServer;
}

// An HTTPS server of cpp-httplib on 127.0.0.1 and a free port, serving on a thread of its own from start()
// until it is destroyed. Its owner adds the handlers through http() before start().
class TestHttpsServer {
public:
    TestHttpsServer(const QString& certPath, const QString& keyPath);
    ~TestHttpsServer();

    httplib::SSLServer& http() { return *m_server; }
    bool start();
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    quint16 m_port = 0;
};
