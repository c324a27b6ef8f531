#pragma once

#include <QString>

// Hands a local path or a web address to the desktop, which opens it with the user's application for it
// (PDF viewer, browser).
class IShellOpener {
public:
    virtual ~IShellOpener() = default;
    // False when the desktop refused or has nothing to open it with.
    virtual bool Open(const QString& pathOrAddress) = 0;
};
