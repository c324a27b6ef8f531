// A device authorization endpoint's answer: its Content-Type header up to the first line feed, then the body.
// What it lets through is printed on the user's terminal.
#include "FuzzSupport.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2TokenClient.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input = FuzzBytes(data, size);
    const qsizetype end = input.indexOf('\n');
    TOAuth2DeviceCode device;
    try {
        ReadOAuth2DeviceAnswer(end < 0 ? QByteArray() : input.mid(end + 1), input.left(end), device);
    } catch (const TQiv2Error&) {
        return 0; // a member of the wrong type: the caller reports it
    }
    FUZZ_CHECK(device.Success == device.Error.isEmpty());
    if (!device.Success)
        return 0;
    FUZZ_CHECK(!device.DeviceCode.isEmpty());
    FUZZ_CHECK(!device.UserCode.isEmpty() && device.UserCode.size() <= TOAuth2DeviceCode::kMaxUserCode);
    for (const QChar c : device.UserCode)
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7f);
    for (const QChar c : device.VerificationUri)
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() != 0x7f &&
                   !(c.unicode() >= 0x80 && c.unicode() <= 0x9f));
    const QUrl url(device.VerificationUri, QUrl::StrictMode);
    FUZZ_CHECK(url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty());
    FUZZ_CHECK(device.Interval >= 0 && device.Interval <= TOAuth2DeviceCode::kMaxDeviceInterval);
    FUZZ_CHECK(device.ExpiresIn >= 1 && device.ExpiresIn <= TOAuth2DeviceCode::kMaxDeviceExpiresIn);
    return 0;
}
