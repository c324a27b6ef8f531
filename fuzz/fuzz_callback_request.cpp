// A request to the loopback callback server: its path and query as the browser sent them. The page must be
// the success page or the failure page, with nothing of the request turned into markup.
#include "FuzzSupport.h"
#include "oauth2/OAuth2CallbackServer.h"

namespace {

// What the seeds send as state (the form of NewOAuth2State).
const QString kState = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TOAuth2CallbackServer server;
    server.SetExpectedState(kState);
    const QByteArray page = server.HandleRequest(FuzzBytes(data, size));
    if (page != TOAuth2CallbackServer::SuccessPage()) {
        FUZZ_CHECK(page == TOAuth2CallbackServer::FailurePage(server.Error()));
        FUZZ_CHECK(page.count('<') == TOAuth2CallbackServer::FailurePage(QString()).count('<'));
    }
    return 0;
}
