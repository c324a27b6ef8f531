// A token endpoint's answer: its Content-Type header up to the first line feed, then the body.
#include "FuzzSupport.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2TokenClient.h"

#include <QString>

namespace {

// What is shown and logged of the provider's texts: no control or direction character, bounded.
bool cleanText(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input = FuzzBytes(data, size);
    const qsizetype end = input.indexOf('\n');
    TOAuth2Tokens tokens;
    try {
        ReadOAuth2TokenAnswer(end < 0 ? QByteArray() : input.mid(end + 1), input.left(end), tokens);
    } catch (const TQiv2Error&) {
        return 0; // a member of the wrong type: the caller reports it
    }
    FUZZ_CHECK(tokens.Success == !tokens.AccessToken.isEmpty());
    FUZZ_CHECK(tokens.Success == tokens.Error.isEmpty());
    FUZZ_CHECK(cleanText(tokens.Error) && cleanText(tokens.ErrorCode));
    FUZZ_CHECK(tokens.ErrorCode.size() <= 64 + 3 && tokens.Error.size() <= 64 + 3 + 2 + 500 + 3);
    return 0;
}
