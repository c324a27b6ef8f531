#pragma once

#include "platform/ShellOpener.h"

// Through xdg-open, which hands the file or address to the desktop's own opener (kde-open, gio, the
// default PDF viewer or browser). This is what QDesktopServices does on Linux desktops, without needing
// a display's platform plugin. Only local paths and http(s) addresses are handed on: other schemes could
// start any handler the desktop has registered.
class TXdgShellOpener : public IShellOpener {
public:
    bool Open(const QString& pathOrAddress) override;
};
