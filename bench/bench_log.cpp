// 100 000 log lines, each with its own open, append and close (rotation included).
#include "BenchUtil.h"
#include "log/LogHelper.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    benchHome();
    // The first argument, when given, sets the number of lines; without one, 100 000 are written.
    const int lines = argc > 1 ? atoi(argv[1]) : 100000;
    // Called before the timer starts, so its cost stays out of the figures.
    InitLogging();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < lines; ++i)
        LogMessage(QString(">>> Response[0]: QUOTA \"User quota\" (STORAGE %1 1048576)").arg(i));
    // Nanoseconds to milliseconds; the per-line figure is ms × 1000 / lines, so 2000 ms over 100
    // 000 lines prints 20.00 µs.
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("lines: %d, total: %.1f ms, per line: %.2f us, peak RSS: %.1f MiB\n", lines, ms,
                ms * 1000.0 / lines, peakRssKiB() / 1024.0);
    return 0;
}
