#pragma once

#include <functional>

// The system's announcements of sleep: suspending true just before it sleeps, false once it has woken.
class IPowerEvents {
public:
    virtual ~IPowerEvents() = default;
    virtual void Start(std::function<void(bool suspending)> handler) = 0;
    virtual void Stop() = 0;
};
