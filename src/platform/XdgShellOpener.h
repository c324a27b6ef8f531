#pragma once

#include "platform/ShellOpener.h"

// Through xdg-open, which hands the file or address to the desktop's own opener (kde-open, gio, the
// default PDF viewer or browser). This is what QDesktopServices does on Linux desktops, without needing
// a display's platform plugin. Only local paths and http(s) addresses are handed on: other schemes could
// start any handler the desktop has registered.
class TXdgShellOpener : public IShellOpener {
public:
    // handOverMs: how long xdg-open has to answer. Where the desktop has no opener of its own, xdg-open runs
    // the application itself and ends with it; still running after this long, it found one: opened.
    explicit TXdgShellOpener(int handOverMs = kHandOverMs) : FHandOverMs(handOverMs) {}
    void Open(const QString& pathOrAddress, TShellVerdict verdict) override;

    static constexpr int kHandOverMs = 5000;

private:
    int FHandOverMs;
};
