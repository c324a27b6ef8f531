// What a client sends to the loopback callback server, as it has arrived so far. The answer is nothing yet
// (a head still incomplete and within the limits), a refusal, or a page; only a GET that carries the
// sign-in's state is taken or changes the error; nothing of a request becomes markup; and the error the
// user is told is an error code or a fixed text, never the request's own words.
#include "FuzzSupport.h"
#include "oauth2/OAuth2CallbackServer.h"

namespace {

// The sign-in's state (the form of NewOAuth2State), which the seeds send.
const QString kState = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TOAuth2CallbackServer server(kState);
    const QByteArray input = FuzzBytes(data, size);
    const QString errorBefore = server.Error();
    const QByteArray answer = server.AnswerFor(input);
    if (answer.isEmpty()) {
        FUZZ_CHECK(input.size() <= TOAuth2CallbackServer::kMaxRequestHead);
        return 0;
    }
    FUZZ_CHECK(answer.startsWith("HTTP/1.1 ") && answer.contains("\r\nConnection: close\r\n"));
    FUZZ_CHECK(answer.size() < 4096);

    // The query is decoded once, as the server does; the state has no character that needs encoding.
    const bool carriesState = QByteArray::fromPercentEncoding(input).contains(kState.toLatin1());
    const QString error = server.Error();
    FUZZ_CHECK(error == errorBefore || carriesState);
    FUZZ_CHECK(TOAuth2CallbackServer::ProviderError(error) == error && error.size() <= 64);

    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    if (answer.startsWith("HTTP/1.1 200 ")) {
        FUZZ_CHECK(input.startsWith("GET "));
        if (body == TOAuth2CallbackServer::SuccessPage())
            FUZZ_CHECK(carriesState);
        else
            FUZZ_CHECK(body.count('<') == TOAuth2CallbackServer::FailurePage(QString()).count('<'));
    } else {
        FUZZ_CHECK(!body.contains('<'));
    }
    return 0;
}
