#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// How many failed logins a client address may have: a bucket of kBurst attempts that fills again by
// kPerSecond. A request with a password takes an attempt before the password is checked, and a right one
// gives it back; with the bucket empty the request is refused at once, so wrong passwords cost a bcrypt each
// only at that rate. IPv6 addresses count by their /64 (a host usually has a whole one), IPv4-mapped ones
// as IPv4. At most kMaxAddresses are kept; beyond, the new ones share one bucket.
class TFailedLoginLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 5;
    static constexpr int kPerSecond = 1;
    static constexpr size_t kMaxAddresses = 4096;

    // Takes an attempt from the address's bucket; false, taking nothing, when it is empty.
    bool Take(const std::string& address, Clock::time_point now);
    // Gives back the attempt Take took: the password was right.
    void GiveBack(const std::string& address, Clock::time_point now);

private:
    struct TBucket {
        double attempts = kBurst;
        Clock::time_point at;

        double attemptsAt(Clock::time_point now) const;
    };

    TBucket& bucketOf(const std::string& address, Clock::time_point now);

    std::mutex FLock;
    std::unordered_map<std::string, TBucket> FBuckets;
};
