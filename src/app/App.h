#pragma once

#include <functional>

class TForm1;

// What a caller may add to the program's run (benchmarks watch the window this way).
struct TAppHooks {
    std::function<void(TForm1&)> MainWindowCreated;
};

// The program: no display, or another instance already running, ends it at once; otherwise the main
// window runs until it closes. Returns the exit status.
int RunQiv2(int& argc, char** argv, const TAppHooks& hooks = {});

// Whether a graphical session can be reached at all (a platform chosen by hand counts as one).
bool DisplayAvailable();
