#pragma once

#include <functional>

// SIGINT and SIGTERM for a program with threads. HoldStopSignals(), first thing in main() and before any
// thread exists, catches both in every thread the program will have and hands them to one thread of their
// own: otherwise whichever thread the kernel picks (a D-Bus thread, say) ends the process by the default
// action, before the program can stop in order. They are caught, not blocked: a blocked signal would stay
// blocked in every program started from here (xdg-open, a browser), while a caught one is reset at exec.
//
// A signal then runs the stop handler, once, on that thread; without a handler, or at the next signal,
// the process ends by the signal as it would have without any of this. SIGHUP is taken the same way and
// runs the reload handler, every time; without one it ends the process as it always did.
void HoldStopSignals();

// Sets (or, with an empty function, removes) what the first signal does. The handler runs on the signal
// thread and must only hand the stop on (set a flag, post an event). Returns once no earlier handler runs.
void SetStopHandler(std::function<void(int signal)> handler);

// Sets (or removes) what SIGHUP does; the same rules as for the stop handler.
void SetReloadHandler(std::function<void()> handler);
