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

// Opens through shell (none: nothing opens); a failure is logged, naming the place without an address's
// query, which may carry sign-in values. False when nothing opened.
bool OpenWithShell(IShellOpener* shell, const QString& pathOrAddress);
