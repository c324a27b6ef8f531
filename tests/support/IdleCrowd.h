#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A socket connected to 127.0.0.1:port from the address from (one of the loopback network, 127.x.y.z), -1
// when it cannot be.
inline int connectToLoopback(int port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Clients of a server on 127.0.0.1:port that connect, send nothing, and connect again as soon as they are
// dropped (looking every pauseMs), on a thread of their own until the crowd goes.
class IdleCrowd {
public:
    IdleCrowd(int port, int clients, int pauseMs) {
        m_thread = std::thread([this, port, clients, pauseMs] {
            std::vector<pollfd> fds(size_t(clients), pollfd{-1, POLLIN, 0});
            while (!m_stop) {
                for (pollfd& p : fds) {
                    if (p.fd >= 0 && p.revents) { // the end: nothing else ever comes to an idle client
                        ::close(p.fd);
                        p.fd = -1;
                        ++m_dropped;
                    }
                    if (p.fd < 0 && (p.fd = connectToLoopback(port)) >= 0)
                        ++m_connects;
                    p.revents = 0;
                }
                ::poll(fds.data(), fds.size(), pauseMs);
            }
            for (const pollfd& p : fds)
                if (p.fd >= 0)
                    ::close(p.fd);
        });
    }
    ~IdleCrowd() {
        m_stop = true;
        m_thread.join();
    }
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    int connects() const { return m_connects; } // the first ones included
    int dropped() const { return m_dropped; }

private:
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_connects = 0;
    std::atomic<int> m_dropped = 0;
    std::thread m_thread;
};
