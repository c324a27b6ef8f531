#include "TestHttpsServer.h"

#include <httplib.h>

TestHttpsServer::TestHttpsServer(const QString& certPath, const QString& keyPath)
    : m_server(std::make_unique<httplib::SSLServer>(certPath.toLocal8Bit().constData(),
                                                    keyPath.toLocal8Bit().constData())) {}

TestHttpsServer::~TestHttpsServer() {
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool TestHttpsServer::start() {
    if (!m_server->is_valid())
        return false;
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return false;
    m_port = quint16(port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}
