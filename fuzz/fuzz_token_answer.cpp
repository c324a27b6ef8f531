// A token endpoint's answer: its Content-Type header up to the first line feed, then the body.
#include "FuzzSupport.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2TokenClient.h"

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
    return 0;
}
