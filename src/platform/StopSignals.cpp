#include "platform/StopSignals.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

namespace {

struct TStopState {
    std::mutex lock; // held while the handler is changed or runs
    std::function<void(int)> handler;
};

// Never freed: the signal thread may use it while the program's statics are being destroyed.
TStopState& stopState() {
    static auto* state = new TStopState;
    return *state;
}

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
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
    const sigset_t set = stopSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        TStopState& state = stopState();
        std::function<void(int)> handler;
        {
            std::lock_guard guard(state.lock);
            handler = std::exchange(state.handler, nullptr);
            if (handler)
                handler(sig);
        }
        if (!handler)
            endBySignal(sig);
    }
}

} // namespace

void HoldStopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    stopState();
    std::thread(takeSignals).detach();
}

void SetStopHandler(std::function<void(int signal)> handler) {
    TStopState& state = stopState();
    std::lock_guard guard(state.lock);
    state.handler = std::move(handler);
}
