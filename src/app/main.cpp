#include "app/App.h"

int main(int argc, char* argv[]) {
    return RunQiv2(argc, argv);
}
