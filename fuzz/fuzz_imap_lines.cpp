// A server's answer, line by line, as the IMAP client reads it: every line taken apart, capabilities read
// where they stand, alert texts taken, and the GETQUOTAROOT read rule deciding on each line until it ends
// the read; the quota lines go on to the quota parser. No text taken from a line keeps a control character.
#include "FuzzSupport.h"
#include "imap/IMAPQuotaHelper.h"
#include "imap/ImapParse.h"

#include <algorithm>

namespace {

bool printable(const QString& text) {
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QList<QByteArray> quotaLines;
    for (const QByteArray& line : FuzzBytes(data, size).split('\n')) {
        FUZZ_CHECK(printable(ServerText(line)));
        FUZZ_CHECK(printable(ServerAlertText(line)));
        const ImapResponseLine r = ParseImapResponseLine(line);
        if (r.kind == ImapResponseLine::Untagged && r.name == "CAPABILITY")
            CapabilityList(r.text);
        CapabilitiesFromResponseCode(r.text);

        const QuotaReadStep step = QuotaRootReadStep(line, "C1");
        FUZZ_CHECK(printable(step.code));
        if (step.action == QuotaReadStep::QuotaLine)
            quotaLines << step.line;
        if (step.action == QuotaReadStep::QuotaRoots) {
            QStringList roots;
            ParseQuotaRootLine(step.line, &roots);
            FUZZ_CHECK(std::all_of(roots.begin(), roots.end(), printable));
        }
        if (step.action == QuotaReadStep::Completed || step.action == QuotaReadStep::Bye)
            break;
    }
    if (!quotaLines.isEmpty()) {
        TQuota quota;
        ParseQuotaResponse(quotaLines, quota);
        FUZZ_CHECK(quota.Percent >= 0 && quota.Percent <= 100);
        for (const TQuotaResource& r : quota.Resources)
            FUZZ_CHECK(printable(r.Root) && printable(r.Name));
    }
    return 0;
}
