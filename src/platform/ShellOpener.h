#pragma once

#include <QString>
#include <functional>

class QObject;

// What the desktop said of one opening: empty when it opened the path or address, else why it did not.
using TShellVerdict = std::function<void(const QString& failure)>;

// Hands a local path or a web address to the desktop, which opens it with the user's application for it
// (PDF viewer, browser).
class IShellOpener {
public:
    virtual ~IShellOpener() = default;
    // Returns at once. verdict runs exactly once, on the calling thread: before Open returns when the desktop
    // is not even asked, else from that thread's event loop once the desktop has answered.
    virtual void Open(const QString& pathOrAddress, TShellVerdict verdict) = 0;
};

// Opens through shell (none: nothing opens) and returns at once. Once the desktop has answered, a failure is
// logged, naming the place without an address's query, which may carry sign-in values; then answered runs
// with the verdict, unless a context was given and is gone.
void OpenWithShell(IShellOpener* shell, const QString& pathOrAddress, QObject* context = nullptr,
                   TShellVerdict answered = {});
