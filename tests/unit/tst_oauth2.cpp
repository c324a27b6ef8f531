/*
 * Tests the OAuth2 sign-in support: the provider tables and redirect rules, the client credentials
 * and endpoints read from the [OAuth2] section of the configuration, and the random state, nonce
 * and PKCE values. They also cover authorization URLs and token form bodies, and the parsing and
 * cleaning of token and device-authorization answers. initTestCase writes kConfig into the
 * TestHome, and the slots that write another configuration put kConfig back at their end. The
 * callback server is driven both through HandleRequest, with no sockets, and through real
 * connections on the fixed callback port, where each slot starts its own server. Each LogTail is
 * created just before the calls whose log lines are then checked through has and text.
 */
#include "LogTail.h"
#include "TestHome.h"
#include "config/Configuration.h"
#include "imap/XOAuth2.h"
#include "log/Qiv2Error.h"
#include "oauth2/OAuth2CallbackServer.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2TokenClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sends raw bytes to the callback server and reads until it ends the connection.
QByteArray exchange(const QByteArray& raw) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, OAuth2CallbackPort);
    // Without a connection the answer is empty, which callbackServer uses to show that a stopped
    // server no longer listens.
    if (!s.waitForConnected(5000))
        return {};
    s.write(raw);
    QByteArray answer;
    // waitForReadyRead returns false once the peer closes the connection or ten seconds pass
    // without data, so the loop ends when the answer is complete. bytesAvailable picks up data
    // that arrived together with the close.
    while (s.waitForReadyRead(10000) || s.bytesAvailable())
        answer += s.readAll();
    return answer;
}

// One plain HTTP/1.1 request to the callback server; the whole answer.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target) {
    // Content-Length: 0 and Connection: close ask the server to end the connection after one
    // answer, which is what ends exchange's read loop.
    return exchange(method + ' ' + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The body is everything after the blank line that ends the head.
QByteArray bodyOf(const QByteArray& answer) {
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// 127.0.0.1:19842, for the sockets' own calls.
sockaddr_in callbackAddress() {
    // The port and address are stored in network byte order, as bind and connect expect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OAuth2CallbackPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The form of NewOAuth2State.
const QString kState = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
// The fragment that a page carries when the request is not taken as this sign-in's redirect.
const QByteArray kNotThisSignIn = "<p>Error: The request does not belong to the current sign-in.</p>";
// The log warning that callbackStateRule expects at most once per server for such a request.
const char kIgnoredLine[] = "WARN OAuth2 callback ignored: a code or error without this sign-in's state";

} // namespace

// The Google ID holds a tilde and a blank so that encoding is exercised. The empty Yahoo secret
// leaves Yahoo's credentials incomplete, and Microsoft has only an ID.
const QString kConfig = QStringLiteral("[OAuth2]\nGoogleClientId=gid~1 x\nGoogleClientSecret=gsecret\n"
                                       "YahooClientId=yid\nYahooClientSecret=\nMicrosoftClientId=mid\n");

class TestOAuth2 : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    // Every slot starts from kConfig.
    void initTestCase() { home.writeConfig(kConfig); }

    // Providers are numbered 1 to 3. Any other number is unknown and has empty endpoints and
    // scope.
    void providers() {
        QCOMPARE(OAuth2ProviderName(1), QString("Google"));
        QCOMPARE(OAuth2ProviderName(2), QString("Yahoo"));
        QCOMPARE(OAuth2ProviderName(3), QString("Microsoft"));
        QCOMPARE(OAuth2ProviderName(0), QString("Unknown"));
        QCOMPARE(OAuth2ProviderName(7), QString("Unknown"));
        // The redirect is the loopback address with whatever port is passed, even 0 or an unknown
        // provider; only provider 2 gets oob instead.
        QCOMPARE(OAuth2RedirectURI(1, 19842), QString("http://127.0.0.1:19842"));
        QCOMPARE(OAuth2RedirectURI(1, 0), QString("http://127.0.0.1:0"));
        QCOMPARE(OAuth2RedirectURI(0, 5), QString("http://127.0.0.1:5"));
        QCOMPARE(OAuth2RedirectURI(2, 19842), QString("oob"));
        QCOMPARE(OAuth2RedirectURI(3, 19842), QString("http://127.0.0.1:19842"));
        QVERIFY(ProviderUsesOutOfBand(2) && !ProviderUsesOutOfBand(1) && !ProviderUsesOutOfBand(3));
        QVERIFY(ProviderUsesPKCE(1) && ProviderUsesPKCE(2) && ProviderUsesPKCE(3) && !ProviderUsesPKCE(0));
        QVERIFY(ProviderAllowsDeviceCode(3) && !ProviderAllowsDeviceCode(1) && !ProviderAllowsDeviceCode(2));
        QCOMPARE(OAuth2TokenEndpoint(1), QString("https://oauth2.googleapis.com/token"));
        QCOMPARE(OAuth2Scope(2), QString("mail-r"));
        QCOMPARE(OAuth2Scope(3), QString("https://outlook.office.com/IMAP.AccessAsUser.All offline_access"));
        QCOMPARE(OAuth2ImapHost(3), QString("outlook.office365.com"));
        QVERIFY(OAuth2TokenEndpoint(4).isEmpty() && OAuth2Scope(0).isEmpty());
        QVERIFY(OAuth2DeviceAuthorizationEndpoint(1).isEmpty());

        QString id, secret;
        // Credentials succeed only when every value the provider needs is set, but the outputs are
        // filled either way. The Yahoo ID is therefore there even though the empty secret makes
        // the call fail, and an unknown provider clears both outputs.
        QVERIFY(GetOAuth2ClientCredentials(1, id, secret));
        QCOMPARE(id, QString("gid~1 x"));
        QCOMPARE(secret, QString("gsecret"));
        QVERIFY(!GetOAuth2ClientCredentials(2, id, secret)); // secret not set
        QCOMPARE(id, QString("yid"));
        QVERIFY(GetOAuth2ClientCredentials(3, id, secret)); // a public client: the ID alone
        QCOMPARE(id, QString("mid"));
        QVERIFY(secret.isEmpty());
        QVERIFY(!GetOAuth2ClientCredentials(4, id, secret));
        QVERIFY(id.isEmpty() && secret.isEmpty());

        // What the editor's disabled buttons say.
        QCOMPARE(OAuth2ConfigurationHint(1), QString());
        QCOMPARE(OAuth2ConfigurationHint(2),
                 QString("Set YahooClientSecret in the [OAuth2] section of qiv2.conf"));
        // With only a Microsoft secret configured, the hints ask for everything that is missing:
        // both Google values, and the Microsoft ID, since a secret alone is not enough.
        home.writeConfig("[OAuth2]\nMicrosoftClientSecret=ignored\n");
        QCOMPARE(OAuth2ConfigurationHint(1),
                 QString("Set GoogleClientId and GoogleClientSecret in the [OAuth2] section of qiv2.conf"));
        QCOMPARE(OAuth2ConfigurationHint(3),
                 QString("Set MicrosoftClientId in the [OAuth2] section of qiv2.conf"));
        // kConfig is restored for the slots that follow.
        home.writeConfig(kConfig);
    }

    // Microsoft's endpoints are built from the tenant unless set one by one; a tenant is a name, never a
    // path of its own.
    void microsoftTenant_data() {
        QTest::addColumn<QString>("conf");
        QTest::addColumn<QStringList>("endpoints"); // authorization, token, device authorization
        QTest::addColumn<bool>("refused");
        // Builds the three Microsoft endpoints for a tenant, in the order of the endpoints column.
        const auto at = [](const QString& tenant) {
            const QString base = "https://login.microsoftonline.com/" + tenant + "/oauth2/v2.0/";
            return QStringList{base + "authorize", base + "token", base + "devicecode"};
        };
        QTest::newRow("default") << "" << at("common") << false;
        QTest::newRow("organizations") << "MicrosoftTenant=organizations\n" << at("organizations") << false;
        QTest::newRow("a tenant id") << "MicrosoftTenant=9188040d-6c67-4c5b-b112-36a304b66dad\n"
                                     << at("9188040d-6c67-4c5b-b112-36a304b66dad") << false;
        QTest::newRow("a domain") << "MicrosoftTenant=contoso.onmicrosoft.com\n"
                                  << at("contoso.onmicrosoft.com") << false;
        // A tenant with a path or a query is refused with one configuration error, and the
        // endpoints fall back to common.
        QTest::newRow("a path is refused") << "MicrosoftTenant=common/../evil\n" << at("common") << true;
        QTest::newRow("a query is refused") << "MicrosoftTenant=\"common?x=1\"\n" << at("common") << true;
        // Setting the token endpoint replaces only that endpoint; the other two still follow the
        // tenant.
        QTest::newRow("one endpoint set")
            << "MicrosoftTenant=consumers\nMicrosoftTokenEndpoint=https://t.example/tok\n"
            << QStringList{at("consumers")[0], "https://t.example/tok", at("consumers")[2]} << false;
    }
    void microsoftTenant() {
        QFETCH(QString, conf);
        QFETCH(QStringList, endpoints);
        QFETCH(bool, refused);
        home.writeConfig("[OAuth2]\n" + conf);
        // The guard puts kConfig back even when a failing check ends the slot early.
        const auto restore = qScopeGuard([this] { home.writeConfig(kConfig); });
        QCOMPARE((QStringList{OAuth2AuthorizationEndpoint(3), OAuth2TokenEndpoint(3),
                              OAuth2DeviceAuthorizationEndpoint(3)}),
                 endpoints);
        QCOMPARE(AppConfig()->Errors.size(), refused ? 1 : 0);
        if (refused)
            QVERIFY(AppConfig()->Errors.first().contains(
                "[OAuth2] MicrosoftTenant must be common, organizations, "
                "consumers, a tenant id or a domain name; common is used."));
    }

    // Twenty rounds of state, nonce and verifier must give sixty distinct values. State and nonce
    // are 32 uppercase hex digits and the verifier has 64.
    void randomValuesAndPkce() {
        const QRegularExpression hex32("^[0-9A-F]{32}$"), hex64("^[0-9A-F]{64}$");
        QSet<QString> seen;
        for (int i = 0; i < 20; ++i) {
            const QString state = NewOAuth2State(), nonce = NewOAuth2Nonce(),
                          verifier = NewPKCECodeVerifier();
            QVERIFY(hex32.match(state).hasMatch() && hex32.match(nonce).hasMatch());
            QVERIFY(hex64.match(verifier).hasMatch());
            QCOMPARE(verifier.at(12), QChar('4')); // a version-4 GUID
            seen << state << nonce << verifier;
        }
        QCOMPARE(seen.size(), 60);
        // RFC 7636, appendix B.
        QCOMPARE(PKCECodeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                 QString("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // A SHA-256 digest is 32 bytes, and 32 bytes in unpadded Base64URL take 43 characters (32
        // × 4 / 3 = 42.7, rounded up).
        QCOMPARE(PKCECodeChallengeS256(NewPKCECodeVerifier()).size(), 43);
        // The bytes FB FF are +/8= in standard Base64. The URL alphabet turns + and / into - and
        // _, and the padding is dropped.
        QCOMPARE(Base64UrlEncode(QByteArray::fromHex("fbff")), QString("-_8"));
    }

    void authorizationUrl_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("challenge");
        QTest::addColumn<QString>("url");
        const QString state = "0123456789ABCDEF0123456789ABCDEF";
        // Google adds offline access and a consent prompt. The tilde and blank in the ID appear as
        // %7E and +.
        QTest::newRow("Google with challenge")
            << 1 << "abc"
            << "https://accounts.google.com/o/oauth2/"
               "auth?client_id=gid%7E1+x&redirect_uri=http%3A%2F%2F127.0.0.1%"
               "3A19842&response_type=code&scope=https%3A%2F%2Fmail.google.com%2F&state=" +
                   state +
                   "&access_type=offline&prompt=consent&code_challenge=abc&code_challenge_method=S256";
        QTest::newRow("Microsoft with challenge")
            << 3 << "abc"
            << "https://login.microsoftonline.com/common/oauth2/v2.0/"
               "authorize?client_id=mid&redirect_uri=http%3A%2F%2F127.0.0.1%3A19842&response_type=code"
               "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access&state=" +
                   state + "&code_challenge=abc&code_challenge_method=S256";
        // Yahoo redirects to oob and adds a language, while Microsoft adds nothing beyond the
        // common fields and the challenge.
        QTest::newRow("Yahoo with challenge")
            << 2 << "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            << "https://api.login.yahoo.com/oauth2/"
               "request_auth?client_id=yid&redirect_uri=oob&response_type=code"
               "&scope=mail-r&state=" +
                   state +
                   "&language=en-us&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                   "&code_challenge_method=S256";
        // An empty challenge leaves out both challenge parameters.
        QTest::newRow("Yahoo without challenge has no method")
            << 2 << ""
            << "https://api.login.yahoo.com/oauth2/"
               "request_auth?client_id=yid&redirect_uri=oob&response_type=code"
               "&scope=mail-r&state=" +
                   state + "&language=en-us";
    }
    void authorizationUrl() {
        QFETCH(int, provider);
        QFETCH(QString, challenge);
        QFETCH(QString, url);
        QString id, secret;
        GetOAuth2ClientCredentials(provider, id, secret);
        // The Yahoo rows pass port 0, which the oob redirect does not use. The nonce passed
        // appears in none of the expected URLs.
        QCOMPARE(BuildOAuth2AuthorizationURL(provider, id, provider == 2 ? 0 : 19842, challenge, "NONCE",
                                             "0123456789ABCDEF0123456789ABCDEF"),
                 url);
    }

    void queryEncoding() {
        // Query values keep the sub-delimiters, * and @ as they are. They encode ~, :, /, &, = and
        // +, turn a blank into +, and turn é into its two UTF-8 bytes.
        QCOMPARE(URLEncodeQueryValue("AZaz09!$'()*-.@_ ~:/&=+\u00e9"),
                 QString("AZaz09!$'()*-.@_+%7E%3A%2F%26%3D%2B%C3%A9"));
        // Form values also encode !, $, ', (, ), @, ~ and /, and keep only letters, digits and
        // *-._ literal.
        QCOMPARE(URLEncodeFormValue("AZaz09*-._ !$'()@~/"), QString("AZaz09*-._+%21%24%27%28%29%40%7E%2F"));
    }

    // Fields appear in a fixed order. client_secret is left out for Microsoft when empty but sent
    // empty for Yahoo. Microsoft requests carry the scope, and Google and Yahoo refresh requests
    // carry a redirect_uri, Google's with port 0.
    void tokenRequestBodies_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Google code with verifier")
            << EncodeOAuth2Form(AuthorizationCodeFields(1, "id 1", "s&c", "V1", 19842, "4/0Ab-c"))
            << "grant_type=authorization_code&client_id=id+1&client_secret=s%26c&code=4%2F0Ab-c"
               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A19842&code_verifier=V1";
        QTest::newRow("Microsoft code: no secret, the scope")
            << EncodeOAuth2Form(AuthorizationCodeFields(3, "mid", "", "V3", 19842, "M.C1"))
            << "grant_type=authorization_code&client_id=mid&code=M.C1"
               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A19842&code_verifier=V3"
               "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access";
        QTest::newRow("Microsoft refresh")
            << EncodeOAuth2Form(RefreshTokenFields(3, "mid", "", "M.R1"))
            << "grant_type=refresh_token&client_id=mid&refresh_token=M.R1"
               "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access";
        QTest::newRow("Microsoft device authorization")
            << EncodeOAuth2Form(DeviceAuthorizationFields(3, "mid"))
            << "client_id=mid&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+offline_access";
        // The device grant type is a URN, so its colons are percent-encoded.
        QTest::newRow("Microsoft device poll")
            << EncodeOAuth2Form(DeviceTokenFields("mid", "DC-1"))
            << "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=mid"
               "&device_code=DC-1";
        QTest::newRow("Yahoo code with verifier")
            << EncodeOAuth2Form(AuthorizationCodeFields(2, "yid", "", "ABC123", 0, "code~1"))
            << "grant_type=authorization_code&client_id=yid&client_secret=&code=code%7E1&redirect_uri=oob"
               "&code_verifier=ABC123";
        QTest::newRow("Yahoo code without verifier")
            << EncodeOAuth2Form(AuthorizationCodeFields(2, "yid", "ys", "", 0, "c"))
            << "grant_type=authorization_code&client_id=yid&client_secret=ys&code=c&redirect_uri=oob";
        QTest::newRow("Google refresh")
            << EncodeOAuth2Form(RefreshTokenFields(1, "gid", "gs", "1//0g-x"))
            << "grant_type=refresh_token&client_id=gid&client_secret=gs"
               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A0&refresh_token=1%2F%2F0g-x";
        QTest::newRow("Yahoo refresh")
            << EncodeOAuth2Form(RefreshTokenFields(2, "yid", "ys", "rt"))
            << "grant_type=refresh_token&client_id=yid&client_secret=ys&redirect_uri=oob"
               "&refresh_token=rt";
    }
    void tokenRequestBodies() {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QCOMPARE(body, expected);
    }

    // The provider's error texts reach the screen, the terminal and the log: no line breaks, no control or
    // direction characters, bounded; the code a caller acts on is kept apart.
    void tokenAnswerErrors_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorCode");
        // The CR LF inside the description becomes one blank and the trailing one is dropped,
        // leaving the text on one line.
        QTest::newRow("Microsoft's description with line breaks")
            << QByteArray("{\"error\":\"invalid_grant\",\"error_description\":\"AADSTS70000: "
                          "Revoked.\\r\\nTrace ID: 12\\r\\n\"}")
            << "invalid_grant: AADSTS70000: Revoked. Trace ID: 12"
            << "invalid_grant";
        // The escape and bell characters are dropped but the printable [31m stays. The line break
        // becomes a blank, so the log line that follows it in the description cannot start a line
        // of its own.
        QTest::newRow("terminal escapes and a forged log line")
            << QByteArray("{\"error\":\"bad\\u001b[31m\",\"error_description\":\"x\\n2024-01-01 00:00:00.000 "
                          "[INFO] ok\\u0007\"}")
            << "bad[31m: x 2024-01-01 00:00:00.000 [INFO] ok"
            << "bad[31m";
        // The direction override and isolate characters are removed without leaving a blank in
        // their place.
        QTest::newRow("direction overrides")
            << QByteArray("{\"error\":\"e\",\"error_description\":\"a\\u202eb\\u2066c\"}") << "e: abc"
            << "e";
        // 600 description characters are cut to 500 plus an ellipsis.
        QTest::newRow("a long description is cut")
            << QByteArray("{\"error\":\"e\",\"error_description\":\"" + QByteArray(600, 'd') + "\"}")
            << "e: " + QString(500, 'd') + "..."
            << "e";
        // A 100-character code is cut to 64 plus an ellipsis in both the error and the error code.
        // With no description, the error ends in a colon and a blank.
        QTest::newRow("a long code is cut") << QByteArray("{\"error\":\"" + QByteArray(100, 'c') + "\"}")
                                            << QString(64, 'c') + "...: " << QString(64, 'c') + "...";
    }
    void tokenAnswerErrors() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QString, errorCode);
        const LogTail log;
        TOAuth2Tokens tokens;
        // The answer is an error, so Success stays false, the readable error and the bare code are
        // kept apart, and the same error text is logged.
        ReadOAuth2TokenAnswer(body, "application/json", tokens);
        QVERIFY(!tokens.Success);
        QCOMPARE(tokens.Error, error);
        QCOMPARE(tokens.ErrorCode, errorCode);
        QVERIFY(log.has("ERROR OAuth2 error: " + error));
    }

    // What a device authorization endpoint may tell the terminal: a plain short code and an https address,
    // an interval and a lifetime within bounds; anything else ends the sign-in before it is shown.
    void deviceAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("expiresIn");
        // A valid answer, to which each row adds its own members.
        const auto answer = [](const QByteArray& members) {
            return "{\"device_code\":\"DC\",\"user_code\":\"WDJB-MJHT\",\"verification_uri\":"
                   "\"https://microsoft.com/devicelogin\"" +
                   members + "}";
        };
        QTest::newRow("Microsoft's answer")
            << answer(",\"expires_in\":900,\"interval\":5,\"message\":\"m\"") << "" << 5 << 900;
        // A missing interval and lifetime default to 5 and 900 seconds.
        QTest::newRow("no interval, no lifetime: the defaults") << answer("") << "" << 5 << 900;
        // An interval of 0 is kept as given, unlike a negative one.
        QTest::newRow("interval 0 is taken") << answer(",\"interval\":0") << "" << 0 << 900;
        // Values beyond the bounds are clamped: an interval of 3600 to 60 and a lifetime of 86400
        // to 1800.
        QTest::newRow("out of bounds")
            << answer(",\"interval\":3600,\"expires_in\":86400") << "" << 60 << 1800;
        // Negative values fall back to the defaults, not to the lower bounds.
        QTest::newRow("negative") << answer(",\"interval\":-1,\"expires_in\":-5") << "" << 5 << 900;
        const QString badAddress = "The verification_uri in the response is not an https address";
        const QString badCode = "The user_code in the response is not a short plain code";
        const auto with = [](const char* code, const char* uri) {
            return QByteArray("{\"device_code\":\"DC\",\"user_code\":\"") + code +
                   "\",\"verification_uri\":\"" + uri + "\"}";
        };
        // Only https addresses are accepted, and only without escape characters or user info.
        QTest::newRow("http address") << with("ABC", "http://devicelogin.example") << badAddress << 0 << 0;
        QTest::newRow("javascript address") << with("ABC", "javascript:alert(1)") << badAddress << 0 << 0;
        QTest::newRow("escape in the address")
            << with("ABC", "https://x.example/\\u001b[2J") << badAddress << 0 << 0;
        QTest::newRow("user info in the address")
            << with("ABC", "https://microsoft.com@evil.example/") << badAddress << 0 << 0;
        // A code with an escape, a blank or 65 characters is not a short plain code.
        QTest::newRow("escape in the code")
            << with("AB\\u001b[2JC", "https://x.example/") << badCode << 0 << 0;
        QTest::newRow("blank in the code") << with("AB C", "https://x.example/") << badCode << 0 << 0;
        QTest::newRow("long code") << with(QByteArray(65, 'A').constData(), "https://x.example/") << badCode
                                   << 0 << 0;
        QTest::newRow("no device code")
            << QByteArray("{\"user_code\":\"ABC\",\"verification_uri\":\"https://x.example/\"}")
            << "No device_code in response" << 0 << 0;
        // An error answer gives the cleaned error text, with its line break joined into a blank.
        QTest::newRow("an error")
            << QByteArray("{\"error\":\"invalid_client\",\"error_description\":\"no\\nclient\"}")
            << "invalid_client: no client" << 0 << 0;
    }
    void deviceAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(int, interval);
        QFETCH(int, expiresIn);
        TOAuth2DeviceCode device;
        // A JSON content type that carries a charset parameter is still read as JSON.
        ReadOAuth2DeviceAnswer(body, "application/json; charset=utf-8", device);
        QCOMPARE(device.Error, error);
        QCOMPARE(device.Success, error.isEmpty());
        // Refused answers are checked only for their error.
        if (!device.Success)
            return;
        QCOMPARE(device.UserCode, QString("WDJB-MJHT"));
        QCOMPARE(device.VerificationUri, QString("https://microsoft.com/devicelogin"));
        QCOMPARE(device.Interval, interval);
        QCOMPARE(device.ExpiresIn, expiresIn);
    }

    // Builds the SASL XOAUTH2 initial response and decodes it to check the fields and the 0x01
    // separators.
    void xoauth2InitialResponse() {
        const QString token(1200, 'T');
        const QString initial = BuildXOAuth2String("alice@example.com", token);
        // Even a 1200-character token yields one unbroken Base64 line.
        QVERIFY(!initial.contains('\n') && !initial.contains('\r'));
        QCOMPARE(QByteArray::fromBase64(initial.toLatin1()), "user=alice@example.com\x01"
                                                             "auth=Bearer " +
                                                                 token.toLatin1() + "\x01\x01");
        // The text user=a, 0x01, auth=Bearer b and two 0x01 bytes is 22 bytes long. 22 mod 3 is 1,
        // so the Base64 text must end in padding.
        QVERIFY(BuildXOAuth2String("a", "b").endsWith('='));
    }

    // Endpoints receive the client secret, codes and tokens: https, or http on a loopback address only. A
    // refused token endpoint is not even asked.
    void endpointsMustBeHttps_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://oauth2.googleapis.com/token" << true;
        // The scheme is matched without regard to case.
        QTest::newRow("https in capitals") << "HTTPS://oauth2.googleapis.com/token" << true;
        QTest::newRow("http on 127.0.0.1") << "http://127.0.0.1:8080/token" << true;
        // Any 127.x address and ::1 count as loopback, but a name does not: neither localhost nor
        // a name that only begins like 127.0.0.1.
        QTest::newRow("http on another loopback address") << "http://127.0.0.2/token" << true;
        QTest::newRow("http on ::1") << "http://[::1]:8080/token" << true;
        QTest::newRow("http elsewhere") << "http://oauth2.example.org/token" << false;
        QTest::newRow("http on a name that starts like a loopback address")
            << "http://127.0.0.1.example.org/token" << false;
        QTest::newRow("http on localhost, a name") << "http://localhost:8080/token" << false;
        // User info in the endpoint gets it refused, and the user info is kept out of the problem
        // text.
        QTest::newRow("user info is never shown") << "http://user:pw@oauth2.example.org/token" << false;
        QTest::newRow("another scheme") << "ftp://oauth2.example.org/token" << false;
        QTest::newRow("no host") << "https:///token" << false;
        QTest::newRow("empty") << "" << false;
    }
    void endpointsMustBeHttps() {
        QFETCH(QString, endpoint);
        QFETCH(bool, allowed);
        // An empty problem means the endpoint is allowed; otherwise the problem starts with a
        // fixed sentence that names the kind of endpoint.
        const QString problem = OAuth2EndpointProblem("token", endpoint);
        QCOMPARE(problem.isEmpty(), allowed);
        if (allowed)
            return;
        QVERIFY2(problem.startsWith("The OAuth2 token endpoint must be an https address, not \""),
                 qPrintable(problem));
        QVERIFY(!problem.contains("pw"));
        const LogTail log;
        TOAuth2Tokens tokens;
        // For a refused endpoint, the token request fails with the same problem text and writes an
        // error log line.
        PostOAuth2TokenRequest(endpoint, RefreshTokenFields(1, "id", "s3cret", "rt"), tokens);
        QVERIFY(!tokens.Success);
        QCOMPARE(tokens.Error, problem);
        QVERIFY(log.has("ERROR OAuth2 token request refused: " + problem));
    }

    void insecureAuthorizationEndpointIsRefused() {
        // Google's authorization endpoint is overridden with plain http on a public name, and
        // Yahoo's with http on loopback.
        home.writeConfig(kConfig + "GoogleAuthorizationEndpoint=http://accounts.example.org/auth\n"
                                   "YahooAuthorizationEndpoint=http://127.0.0.1:8080/auth\n");
        QString id, secret;
        GetOAuth2ClientCredentials(1, id, secret);
        // The URL builder throws TQiv2Error for the refused endpoint. It is called a second time
        // to read the message, which points to qiv2.conf.
        QVERIFY_THROWS_EXCEPTION(TQiv2Error, BuildOAuth2AuthorizationURL(1, id, 19842, "", "N", "S"));
        try {
            BuildOAuth2AuthorizationURL(1, id, 19842, "", "N", "S");
        } catch (const TQiv2Error& e) {
            QCOMPARE(e.message(), QString("The OAuth2 authorization endpoint must be an https address, not "
                                          "\"http://accounts.example.org/auth\" (see qiv2.conf)."));
        }
        // Loopback http is accepted, and the URL is built on the configured endpoint as given.
        QVERIFY(
            BuildOAuth2AuthorizationURL(2, "yid", 0, "", "N", "S").startsWith("http://127.0.0.1:8080/auth?"));
        home.writeConfig(kConfig);
    }

    void callbackPages() {
        QCOMPARE(
            TOAuth2CallbackServer::SuccessPage(),
            QByteArray(
                "<html><head><title>Qiv2 - Authorization</title></head><body style=\"font-family:Segoe UI,"
                "Arial; text-align:center; padding:60px; background:#f0f4f8;\"><div style=\"background:"
                "white; border-radius:12px; padding:40px; max-width:400px; margin:auto; box-shadow:0 2px "
                "10px rgba(0,0,0,0.1);\"><h2 style=\"color:#2e7d32;\">&#10004; Authorization Successful"
                "</h2><p>You can close this window and return to Qiv2.</p></div></body></html>"));
        // The error text is HTML-escaped (<, >, " and &), so markup in it is shown as text.
        QCOMPARE(TOAuth2CallbackServer::FailurePage("<script>alert(\"x&y\")</script>"),
                 QByteArray(
                     "<html><head><title>Qiv2 - Authorization Failed</title></head><body style=\"font-family:"
                     "Segoe UI,Arial; text-align:center; padding:60px; background:#f0f4f8;\"><div style=\""
                     "background:white; border-radius:12px; padding:40px; max-width:400px; margin:auto; "
                     "box-shadow:0 2px 10px rgba(0,0,0,0.1);\"><h2 style=\"color:#c62828;\">&#10008; "
                     "Authorization Failed</h2><p>Error: &lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script"
                     "&gt;</p><p>Please close this window and try again.</p></div></body></html>"));
    }

    void callbackServer() {
        TOAuth2CallbackServer server(kState);
        // Port stays 0 until Start binds the fixed callback port and returns it.
        QCOMPARE(server.Port(), 0);
        QCOMPARE(server.Start(), 19842);
        QCOMPARE(server.Port(), 19842);
        QCOMPARE(server.ExpectedState(), kState);

        // A code without the state, as a program looping requests at the port before the user even reached
        // the provider would send it: answered, and the sign-in goes on waiting.
        QByteArray answer = httpRequest("GET", "/?code=forged");
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        QVERIFY(answer.contains("Content-Type: text/html; charset=utf-8\r\n"));
        QVERIFY(bodyOf(answer).contains(kNotThisSignIn));
        QElapsedTimer slice;
        slice.start();
        // With nothing heard, a 100 ms slice returns an empty code only after waiting; the 90 ms
        // check allows for timer granularity.
        QCOMPARE(server.WaitForCodeSlice(100), QString());
        QVERIFY(slice.elapsed() >= 90);
        QVERIFY(server.Error().isEmpty());

        // The state and nothing else sets the event, once: the next slice waits for another request.
        answer = httpRequest("GET", "/?state=" + kState.toLatin1() + "&scope=mail");
        // The state alone, with neither code nor error, is answered with the failure page for an
        // empty error.
        QCOMPARE(bodyOf(answer), TOAuth2CallbackServer::FailurePage(QString()));
        // That request set the event, so a zero slice returns at once and uses the event up; the
        // next slice must wait its full time again.
        QCOMPARE(server.WaitForCodeSlice(0), QString());
        QVERIFY(server.Error().isEmpty());
        slice.restart();
        QCOMPARE(server.WaitForCodeSlice(100), QString());
        QVERIFY(slice.elapsed() >= 90);

        // The redirect with the expected state.
        const LogTail log;
        // The code is form-decoded: %2F becomes / and + becomes a blank.
        answer = httpRequest("GET", "/?state=" + kState.toLatin1() + "&code=4%2F0AX+y&scope=mail");
        QCOMPARE(bodyOf(answer), TOAuth2CallbackServer::SuccessPage());
        QCOMPARE(server.WaitForCodeSlice(1), QString("4/0AX y"));
        QVERIFY(log.has("INFO OAuth2 authorization code received"));
        // The log notes that the code arrived but never shows its value.
        QVERIFY(!log.text().contains("0AX"));
        // A later code changes nothing.
        httpRequest("GET", "/?state=" + kState.toLatin1() + "&code=second");
        QCOMPARE(server.WaitForCodeSlice(1), QString("4/0AX y"));

        // A second Start clears code, error and event.
        QCOMPARE(server.Start(), 19842);
        QCOMPARE(server.WaitForCodeSlice(0), QString());
        // WaitForCode with no time left gives an empty code and sets the time-out error.
        QCOMPARE(server.WaitForCode(0), QString());
        QCOMPARE(server.Error(), QString("Authorization timed out. Please try again."));
        server.Stop();
        QVERIFY(log.has("INFO OAuth2 callback server stopped"));
        // After Stop no connection is accepted, so exchange returns nothing.
        QVERIFY(httpRequest("GET", "/").isEmpty());
    }

    // Only a redirect that carries this sign-in's state is heard: its code, or its error shown as the
    // provider's error code. Anything else gets a page that shows nothing of it and leaves the sign-in
    // waiting, with one warning per sign-in.
    void callbackStateRule_data() {
        QTest::addColumn<QString>("expectedState");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("code");  // taken
        QTest::addColumn<QString>("error"); // taken; the page shows it
        QTest::addColumn<bool>("heard");    // the event is set
        QTest::addColumn<bool>("warned");
        const QByteArray state = kState.toLatin1();
        QTest::newRow("code with the state") << kState << "/?code=C1&state=" + state << "C1"
                                             << "" << true << false;
        QTest::newRow("error code with the state") << kState << "/?error=access_denied&state=" + state << ""
                                                   << "access_denied" << true << false;
        // An error value that is not a plain OAuth2 error code, because it has blanks, markup or
        // 65 characters, is replaced by a fixed text, so the page never repeats it.
        QTest::newRow("error text with the state")
            << kState << "/?error=Your+account+is+suspended%2C+call+%2B1-555-0100&state=" + state << ""
            << "unknown error (not an OAuth2 error code)" << true << false;
        QTest::newRow("error with markup and the state")
            << kState << "/?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E&state=" + state << ""
            << "unknown error (not an OAuth2 error code)" << true << false;
        QTest::newRow("overlong error code with the state")
            << kState << "/?state=" + state + "&error=" + QByteArray(65, 'x') << ""
            << "unknown error (not an OAuth2 error code)" << true << false;
        // Nothing is taken without an exact match of the expected state, so an empty, a different
        // or a longer state is ignored.
        QTest::newRow("code without state") << kState << QByteArray("/?code=forged") << ""
                                            << "" << false << true;
        QTest::newRow("code with an empty state") << kState << QByteArray("/?code=forged&state=") << ""
                                                  << "" << false << true;
        QTest::newRow("code with another state")
            << kState << QByteArray("/?code=forged&state=FEDCBA9876543210FEDCBA9876543210") << ""
            << "" << false << true;
        QTest::newRow("code with the state and more") << kState << "/?code=forged&state=" + state + "0"
                                                      << ""
                                                      << "" << false << true;
        // An empty expected state matches no request, not even one that carries no state either.
        QTest::newRow("no state on either side") << QString() << QByteArray("/?code=forged") << ""
                                                 << "" << false << true;
        QTest::newRow("error without state")
            << kState << QByteArray("/?error=Your+account+is+suspended%2C+call+%2B1-555-0100") << ""
            << "" << false << true;
        QTest::newRow("error code with another state")
            << kState << QByteArray("/?error=access_denied&state=0000") << ""
            << "" << false << true;
        // A request with neither code nor error is ignored without a warning.
        QTest::newRow("the site icon") << kState << QByteArray("/favicon.ico") << ""
                                       << "" << false << false;
    }
    void callbackStateRule() {
        QFETCH(QString, expectedState);
        QFETCH(QByteArray, target);
        QFETCH(QString, code);
        QFETCH(QString, error);
        QFETCH(bool, heard);
        QFETCH(bool, warned);
        TOAuth2CallbackServer server(expectedState);
        const LogTail log;
        // HandleRequest is called directly, so neither a socket nor Start is involved.
        const QByteArray page = server.HandleRequest(target);
        if (!code.isEmpty())
            QCOMPARE(page, TOAuth2CallbackServer::SuccessPage());
        else if (heard)
            QCOMPARE(page, TOAuth2CallbackServer::FailurePage(error));
        else
            QVERIFY(page.contains(kNotThisSignIn));
        QCOMPARE(server.WaitForCodeSlice(0), code);
        QCOMPARE(server.Error(), error);
        if (!heard) {
            QCOMPARE(server.WaitForCode(0), QString()); // nothing set the event
            QCOMPARE(server.Error(), QString("Authorization timed out. Please try again."));
        }
        // Once per sign-in, however often it is tried.
        server.HandleRequest(target);
        QCOMPARE(log.text().count("] OAuth2 callback ignored: "), warned ? 1 : 0);
        if (warned)
            QVERIFY(log.has(kIgnoredLine));
    }

    // Requests that are not a GET with a head of reasonable size are refused before anything is read past
    // their first line or their limits, and change nothing.
    void callbackRefusals_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        const QByteArray code = "/?code=C&state=" + kState.toLatin1();
        // The body of a POST could carry a code, but the method alone is enough to refuse it.
        QTest::newRow("POST") << "POST " + code + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"
                              << QByteArray("405 Method Not Allowed");
        QTest::newRow("HEAD") << "HEAD " + code + " HTTP/1.1\r\n\r\n" << QByteArray("405 Method Not Allowed");
        // The request line does not end within kMaxRequestLine bytes.
        QTest::newRow("endless request line")
            << "GET " + code + "&x=" + QByteArray(TOAuth2CallbackServer::kMaxRequestLine, 'a')
            << QByteArray("414 URI Too Long");
        QByteArray headers;
        // Filler headers of 1000 bytes each are added until the head exceeds kMaxRequestHead.
        for (int i = 0; headers.size() <= TOAuth2CallbackServer::kMaxRequestHead; ++i)
            headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(1000, 'b') + "\r\n";
        QTest::newRow("endless head")
            << "GET " + code + " HTTP/1.1\r\n" + headers << QByteArray("431 Request Header Fields Too Large");
        // A first line without a method, a target and a version is a bad request.
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray("400 Bad Request");
    }
    void callbackRefusals() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        TOAuth2CallbackServer server(kState);
        server.Start();
        const QByteArray answer = exchange(request);
        // Each refusal closes the connection, a 405 also names GET as allowed, and the server
        // records neither a code nor an error.
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status + "\r\n"), answer.left(200).constData());
        QVERIFY(answer.contains("\r\nConnection: close\r\n"));
        if (status.startsWith("405"))
            QVERIFY(answer.contains("\r\nAllow: GET\r\n"));
        QCOMPARE(server.WaitForCodeSlice(0), QString());
        QVERIFY(server.Error().isEmpty());
    }

    // A POST announcing 1.5 GiB is refused on its first line; the server then ends the connection, so the
    // body is neither read nor kept.
    void hugePostIsNotRead() {
        TOAuth2CallbackServer server(kState);
        server.Start();
        // A raw socket reports the error number of a failed send directly through errno.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // Ten-second send and receive time-outs keep a silent server from blocking the slot.
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        const sockaddr_in addr = callbackAddress();
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        // The head announces 1610612736 bytes, none of which are sent with it.
        const QByteArray head = "POST /?code=C&state=" + kState.toLatin1() +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1610612736\r\n\r\n";
        // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which would end the test process.
        QCOMPARE(::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL), ssize_t(head.size()));
        QByteArray answer;
        char buffer[4096];
        // Reads until the head of the answer is complete or the server closes the connection.
        while (!answer.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, n);
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 405 Method Not Allowed\r\n"), answer.constData());

        const QByteArray chunk(1 << 20, 'x');
        qint64 sent = 0;
        int error = 0;
        // Keeps sending 1 MiB chunks until the closed connection makes send fail.
        while (sent < 1610612736) {
            const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
            if (n < 0) {
                error = errno;
                break;
            }
            sent += n;
        }
        QVERIFY2(error == EPIPE || error == ECONNRESET, qPrintable(QString::number(error)));
        // The socket buffers accept some data before the reset arrives, but less than 64 MiB (64
        // << 20) may have gone out.
        QVERIFY2(sent < 64 << 20, qPrintable(QString::number(sent)));
        QCOMPARE(server.WaitForCodeSlice(0), QString());
    }

    // Clients that open connections and send a byte now and then hold none of the server: the browser's
    // redirect is answered at once.
    void slowClientsDoNotHoldTheServer() {
        TOAuth2CallbackServer server(kState);
        server.Start();
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        // kMaxConnections + 8 clients each send an unfinished request line and keep their
        // connections open.
        for (int i = 0; i < TOAuth2CallbackServer::kMaxConnections + 8; ++i) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QHostAddress::LocalHost, OAuth2CallbackPort);
            QVERIFY(slow.back()->waitForConnected(5000));
            slow.back()->write("GET /?state=");
        }
        QTimer drip;
        // Every 200 ms each client sends one more byte, so none of them falls silent.
        connect(&drip, &QTimer::timeout, [&] {
            for (const auto& s : slow)
                s->write("a");
        });
        drip.start(200);

        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, OAuth2CallbackPort);
        QVERIFY(browser.waitForConnected(5000));
        browser.write("GET /?state=" + kState.toLatin1() + "&code=C HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray answer;
        // qWaitFor runs the event loop, which lets the drip timer fire and the sockets send, while
        // the browser's answer is collected for up to ten seconds.
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += browser.readAll();
                return answer.contains("</html>");
            },
            10000));
        QCOMPARE(bodyOf(answer), TOAuth2CallbackServer::SuccessPage());
        // The browser's code was taken while the slow clients still held their connections.
        QCOMPARE(server.WaitForCodeSlice(0), QString("C"));
    }

    void callbackPortTaken() {
        // Another listener on the port (address reuse on, so sockets of earlier tests waiting to close do not
        // matter).
        const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in addr = callbackAddress();
        QCOMPARE(::bind(squatter, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        // The listening socket holds the port for the whole slot, and the guard closes it on every
        // exit.
        QCOMPARE(::listen(squatter, 1), 0);
        const auto closeSquatter = qScopeGuard([squatter] { ::close(squatter); });
        TOAuth2CallbackServer server(kState);
        const LogTail log;
        try {
            // Start must throw TQiv2Error while the port is held; QFAIL is reached only if it
            // returns.
            server.Start();
            QFAIL("Start must fail while the port is taken");
        } catch (const TQiv2Error& e) {
            QCOMPARE(e.message(),
                     QString("Could not start OAuth2 callback server on http://127.0.0.1:19842. Please "
                             "ensure that this exact HTTP redirect URI is registered and that the port "
                             "is free."));
        }
        // The failure is also logged as a warning that names the port.
        QVERIFY(log.text().contains("[WARN] ") &&
                log.text().contains("] OAuth2 callback port 19842 unavailable: "));
    }
};

QTEST_GUILESS_MAIN(TestOAuth2)
#include "tst_oauth2.moc"
