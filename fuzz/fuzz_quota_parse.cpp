// The QUOTA responses of one answer, as the client hands them to the parser: one a line.
#include "FuzzSupport.h"
#include "imap/IMAPQuotaHelper.h"
#include "model/QuotaResources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TQuota quota;
    ParseQuotaResponse(FuzzBytes(data, size).split('\n'), quota);
    FUZZ_CHECK(quota.Percent >= 0 && quota.Percent <= 100);
    FUZZ_CHECK(QuotaHeadline(quota) || quota.Percent == 0);
    FUZZ_CHECK(quota.Resources.size() <= kMaxQuotaResources);
    FUZZ_CHECK(!quota.EndWithError ||
               (quota.Used == 0 && quota.Max == 0 && quota.Resources.isEmpty() && !quota.Error.isEmpty()));
    // The headline is limited and no other limited storage or message resource is fuller.
    if (const TQuotaResource* h = QuotaHeadline(quota)) {
        FUZZ_CHECK(h->Limit > 0 && QuotaResourceKind(h->Name) != TQuotaResourceKind::Other);
        for (const TQuotaResource& r : quota.Resources)
            FUZZ_CHECK(r.Limit <= 0 || QuotaResourceKind(r.Name) == TQuotaResourceKind::Other ||
                       static_cast<__int128>(r.Usage) * h->Limit <=
                           static_cast<__int128>(h->Usage) * r.Limit);
    }
    return 0;
}
