#include "cli/FailedLoginLimit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The part of an address that names its client: IPv4 whole, IPv6 its /64. An address of neither kind (there
// is none from a TCP socket) counts as itself.
std::string clientOf(const std::string& address) {
    const std::string plain = address.substr(0, address.find('%')); // no scope of a link-local address
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
        const auto* bytes = reinterpret_cast<const char*>(v6.s6_addr);
        return IN6_IS_ADDR_V4MAPPED(&v6) ? "4" + std::string(bytes + 12, 4) : "6" + std::string(bytes, 8);
    }
    if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1)
        return "4" + std::string(reinterpret_cast<const char*>(&v4.s_addr), 4);
    return "?" + address;
}

} // namespace

double TFailedLoginLimit::TBucket::attemptsAt(Clock::time_point now) const {
    const double filled = std::chrono::duration<double>(std::max(now, at) - at).count() * kPerSecond;
    return std::min<double>(kBurst, attempts + filled);
}

TFailedLoginLimit::TBucket& TFailedLoginLimit::bucketOf(const std::string& address, Clock::time_point now) {
    std::string client = clientOf(address);
    auto it = FBuckets.find(client);
    if (it == FBuckets.end()) {
        if (FBuckets.size() >= kMaxAddresses) {
            // The buckets that have filled up again are as good as new ones.
            std::erase_if(FBuckets,
                          [now](const auto& entry) { return entry.second.attemptsAt(now) >= kBurst; });
            if (FBuckets.size() >= kMaxAddresses)
                client.clear(); // the shared bucket
        }
        it = FBuckets.try_emplace(std::move(client), TBucket{kBurst, now}).first;
    }
    TBucket& b = it->second;
    b.attempts = b.attemptsAt(now);
    b.at = std::max(now, b.at);
    return b;
}

bool TFailedLoginLimit::Take(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(FLock);
    TBucket& b = bucketOf(address, now);
    if (b.attempts < 1)
        return false;
    b.attempts -= 1;
    return true;
}

void TFailedLoginLimit::GiveBack(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(FLock);
    TBucket& b = bucketOf(address, now);
    b.attempts = std::min<double>(kBurst, b.attempts + 1);
}
