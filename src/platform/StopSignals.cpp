#include "platform/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

struct TStopState {
    std::mutex lock; // held while a handler is changed or runs
    std::function<void(int)> handler;
    std::function<void()> reload;
};

// Never freed: the signal thread may use it while the program's statics are being destroyed.
TStopState& stopState() {
    static auto* state = new TStopState;
    return *state;
}

int gSignalPipe[2] = {-1, -1};

// Whichever thread the kernel picks only passes the signal on to the signal thread.
void passOn(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

[[noreturn]] void endBySignal(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
}

void takeSignals() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(gSignalPipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return;
        const int sig = byte;
        TStopState& state = stopState();
        bool handled = false;
        {
            std::lock_guard guard(state.lock);
            if (sig == SIGHUP) {
                if (state.reload) {
                    state.reload();
                    handled = true;
                }
            } else if (std::function<void(int)> handler = std::exchange(state.handler, nullptr)) {
                handler(sig);
                handled = true;
            }
        }
        if (!handled)
            endBySignal(sig);
    }
}

} // namespace

void HoldStopSignals() {
    if (gSignalPipe[0] >= 0 || ::pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    stopState();
    std::thread(takeSignals).detach();
    struct sigaction action = {};
    action.sa_handler = passOn;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void SetStopHandler(std::function<void(int signal)> handler) {
    TStopState& state = stopState();
    std::lock_guard guard(state.lock);
    state.handler = std::move(handler);
}

void SetReloadHandler(std::function<void()> handler) {
    TStopState& state = stopState();
    std::lock_guard guard(state.lock);
    state.reload = std::move(handler);
}
