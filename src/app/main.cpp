#include "app/App.h"
#include "platform/StopSignals.h"

int main(int argc, char* argv[]) {
    // Before any thread (Qt's, D-Bus, the keyring's) starts, so that no thread of theirs ends the program by
    // a stop signal before it can stop in order.
    HoldStopSignals();
    return RunQiv2(argc, argv);
}
