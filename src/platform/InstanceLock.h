#pragma once

#include <QString>

// The desktop program's single-instance lock: one desktop program per user.
inline constexpr char kInstanceLockName[] = "QIV2_31082024";

// Whether the desktop program runs for this user (it holds its single-instance lock). Commands that write
// the accounts file ask first: the desktop program keeps the accounts in memory and would overwrite the
// change at its next save.
bool IsDesktopProgramRunning();

// A named lock held for the life of the process and freed by the system when the process ends, so a
// crash leaves nothing stale behind.
class ISingleInstanceLock {
public:
    virtual ~ISingleInstanceLock() = default;
    // False only when another process holds the lock; a lock that cannot be set up at all counts as ours.
    virtual bool TryLock(const QString& name) = 0;
};

// flock() on "<name>.lock" in the user's runtime folder ($XDG_RUNTIME_DIR, owner-only).
class TFlockInstanceLock : public ISingleInstanceLock {
public:
    TFlockInstanceLock() = default;
    ~TFlockInstanceLock() override;
    TFlockInstanceLock(const TFlockInstanceLock&) = delete;
    TFlockInstanceLock& operator=(const TFlockInstanceLock&) = delete;
    bool TryLock(const QString& name) override;

private:
    int FFd = -1;
};
