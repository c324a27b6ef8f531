#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// An X server of the test's own (Xvfb), and programs run against it.
class TestXvfb {
public:
    ~TestXvfb() {
        FServer.terminate();
        FServer.waitForFinished(10000);
    }
    // False when Xvfb is missing or does not come up.
    bool start() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty())
            return false;
        // -noreset: by default the server resets when its last client leaves and refuses connections
        // meanwhile.
        FServer.start("Xvfb",
                      {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
        if (!FServer.waitForReadyRead(20000))
            return false;
        FDisplay = ":" + QString::fromLatin1(FServer.readLine().trimmed());
        return true;
    }
    QString display() const { return FDisplay; }
    // The test's environment for a Qt program on this display.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", FDisplay);
        env.insert("QT_QPA_PLATFORM", "xcb");
        // In the sanitizer build: libxkbcommon-x11 passes strndup() buffers without a terminating NUL,
        // which the sanitizer's strndup wrapper reads past (a report about the library, not about us).
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":intercept_strndup=0");
        return env;
    }
    // Runs a tool (xdotool ...) on this display and returns what it printed.
    QByteArray run(const QString& program, const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, args);
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed();
    }

private:
    QProcess FServer;
    QString FDisplay;
};
