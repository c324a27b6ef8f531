// Settings and accounts built from the input, saved with SaveAccountsToFile and read back with
// LoadAccountsFromFile: the same settings and accounts, but for what reading does on purpose (host, user
// and webmail trimmed; secrets go through UTF-8).
#include "FuzzSupport.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "storage/TextUtil.h"

#include <QDir>
#include <algorithm>

namespace {

// Values taken off the front of the input; past its end every value is zero or empty.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}
    bool atEnd() const { return m_p == m_end; }
    std::uint8_t byte() { return m_p < m_end ? *m_p++ : 0; }
    bool boolean() { return byte() & 1; }
    qint32 int32() {
        quint32 v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return static_cast<qint32>(v);
    }
    // A length byte, then UTF-8; with the length's top bit set, UTF-16 code units as they come (lone
    // surrogates too).
    QString text() {
        const std::uint8_t head = byte();
        const bool utf16 = head & 0x80;
        const std::size_t want = (head & 0x7F) * (utf16 ? 2u : 1u);
        const std::size_t n = std::min<std::size_t>(want, static_cast<std::size_t>(m_end - m_p));
        const QByteArray bytes(reinterpret_cast<const char*>(m_p), static_cast<qsizetype>(n));
        m_p += n;
        if (!utf16)
            return QString::fromUtf8(bytes);
        QString s;
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            s += QChar(static_cast<char16_t>(quint8(bytes[i]) << 8 | quint8(bytes[i + 1])));
        return s;
    }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

// A secret as it comes back: through UTF-8 on the way in and out of the scrambler (a lone surrogate does
// not survive that; a leading U+FEFF does).
QString throughUtf8(const QString& s) {
    return DecodeUtf8Strict(s.toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString path = QDir::homePath() + "/roundtrip.qiv";
    FuzzInput in(data, size);
    TConfigData settings;
    settings.OccupationThreshold = in.int32();
    settings.RefreshInMinutes = in.int32();
    settings.startMinimized = in.boolean();
    settings.autoStart = in.boolean();
    settings.DontShowTutorial = in.boolean();
    settings.PasswordViewProtectionPassword = in.text();
    QList<TMailAccount> accounts;
    QList<TMailAccount> expected;
    while (!in.atEnd()) {
        TMailAccount a;
        a.Host = in.text();
        a.Port = in.int32();
        a.User = in.text();
        a.Password = in.text();
        a.SSL_Required = in.boolean();
        a.Timeout_Seconds = in.int32();
        a.Webmail = in.text();
        a.KBUsed = in.int32();
        a.KBMax = in.int32();
        a.AuthMethod = in.int32();
        a.OAuth2Provider = in.int32();
        a.RefreshToken = in.text();
        accounts << a;
        a.Host = TrimControl(a.Host);
        a.User = TrimControl(a.User);
        a.Webmail = TrimControl(a.Webmail);
        a.Password = throughUtf8(a.Password);
        a.RefreshToken = throughUtf8(a.RefreshToken);
        expected << a;
    }

    TheSettings = settings;
    MailAccounts.Clear();
    for (const TMailAccount& a : accounts)
        MailAccounts.Add(a);
    SaveAccountsToFile(path);
    MailAccounts.Clear();
    FUZZ_CHECK(LoadAccountsFromFile(path) == TLoadResult::Loaded);
    FUZZ_CHECK(TheSettings == settings);
    FUZZ_CHECK(MailAccounts.Items() == expected);
    return 0;
}
