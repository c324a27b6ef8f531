#include "app/App.h"
#include "platform/StopSignals.h"

int main(int argc, char* argv[]) {
    // Before any thread (Qt's, D-Bus, the keyring's) starts, so that none of them takes a stop signal.
    HoldStopSignals();
    return RunQiv2(argc, argv);
}
