// One quota line, as the client hands it to the parser.
#include "FuzzSupport.h"
#include "imap/IMAPQuotaHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TQuota quota;
    ParseQuotaResponse(QString::fromUtf8(FuzzBytes(data, size)), quota);
    FUZZ_CHECK(quota.Percent >= 0 && quota.Percent <= 100);
    FUZZ_CHECK(quota.Max > 0 || quota.Percent == 0);
    FUZZ_CHECK(!quota.EndWithError || (quota.Used == 0 && quota.Max == 0 && !quota.Error.isEmpty()));
    return 0;
}
