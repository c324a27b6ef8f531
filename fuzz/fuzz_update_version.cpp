// What an update server or a certificate may hand the update check: the first line is a version text or a
// certificate subject, the rest another version or the name to look for.
#include "FuzzSupport.h"
#include "update/UpdateHelper.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString input = QString::fromUtf8(FuzzBytes(data, size));
    const qsizetype end = input.indexOf('\n');
    const QString first = input.left(end);
    const QString second = end < 0 ? QString() : input.mid(end + 1);

    // An order: never newer than itself, never newer both ways, and white space around counts for nothing.
    FUZZ_CHECK(!IsNewerVersion(first, first));
    FUZZ_CHECK(!(IsNewerVersion(first, second) && IsNewerVersion(second, first)));
    FUZZ_CHECK(IsNewerVersion(first, second) == IsNewerVersion(" " + first + "\r\n", second));
    // A normalized version is never empty, and what the server may answer is one.
    FUZZ_CHECK(!NormalizeVersion(first).isEmpty());
    if (IsVersionText(first))
        FUZZ_CHECK(NormalizeVersion(first) == first);

    // A CN found in a subject stays found with other pieces around it.
    const bool has = SubjectHasCN(first, second);
    FUZZ_CHECK(SubjectHasCN("O=Example;" + first + ",OU=x", second) == has);
    if (!second.isEmpty() && !second.contains(QRegularExpression("[;,\"=]")) && second.trimmed() == second)
        FUZZ_CHECK(SubjectHasCN("CN = " + second, second));
    return 0;
}
