#include "storage/Scrambler.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/TextUtil.h"

#include <QStringDecoder>

namespace {

QByteArray scramble(const QByteArray& data, const TScramblerConfig& cfg) {
    const QByteArray& key = cfg.Key;
    const qsizetype m = key.size();
    if (m == 0)
        return data;
    QByteArray out(data.size(), Qt::Uninitialized);
    const unsigned mult = static_cast<unsigned>(cfg.MaskMultiplier);
    const unsigned add = static_cast<unsigned>(cfg.MaskAddend);
    const char* in = data.constData();
    const char* k = key.constData();
    char* o = out.data();
    for (qsizetype i = 0; i < data.size(); ++i) {
        const unsigned mask = (static_cast<unsigned>(i) * mult + add) & 0xFFu;
        o[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ static_cast<unsigned char>(k[i % m]) ^
                                 mask);
    }
    return out;
}

// 57 bytes give 76 characters; every complete chunk ends with CR LF.
QString wrappedBase64(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 4);
    for (qsizetype pos = 0; pos < bytes.size(); pos += 57) {
        const qsizetype len = std::min<qsizetype>(57, bytes.size() - pos);
        out += QLatin1String(QByteArray::fromRawData(bytes.constData() + pos, len).toBase64());
        if (len == 57)
            out += QStringLiteral("\r\n");
    }
    return out;
}

QByteArray unwrappedBase64(QStringView body) {
    QByteArray alphabet(body.size(), Qt::Uninitialized);
    char* out = alphabet.data();
    for (const QChar c : body) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' ||
            u == '/')
            *out++ = static_cast<char>(u);
    }
    alphabet.truncate(out - alphabet.constData());
    return QByteArray::fromBase64(alphabet);
}

} // namespace

QByteArray ScrambleBytes(const QByteArray& data, const QByteArray& key) {
    TScramblerConfig cfg = AppConfig()->Scrambler;
    cfg.Key = key;
    return scramble(data, cfg);
}

QString EncryptPwd(const QString& text) {
    if (text.isEmpty())
        return QString();
    try {
        const auto config = AppConfig();
        return QLatin1String(kScrambledPrefix) + wrappedBase64(scramble(text.toUtf8(), config->Scrambler));
    } catch (const std::exception& e) {
        LogMessage("EncryptPwd error: " + ExceptionMessage(e), TLogLevel::Error);
        return QString();
    }
}

QString DecryptPwd(const QString& value) {
    if (value.isEmpty())
        return QString();
    if (!value.startsWith(QLatin1String(kScrambledPrefix))) {
        LogMessage(QStringLiteral("DecryptPwd warning: unsupported legacy encrypted value format"),
                   TLogLevel::Warn);
        return QString();
    }
    try {
        const auto config = AppConfig();
        const QByteArray clear = scramble(unwrappedBase64(QStringView(value).mid(5)), config->Scrambler);
        return DecodeUtf8Strict(clear);
    } catch (const std::exception& e) {
        LogMessage("DecryptPwd error: " + ExceptionMessage(e), TLogLevel::Error);
        return QString();
    }
}

bool IsProtectionPasswordSet() {
    return !TrimControl(TheSettings.PasswordViewProtectionPassword).isEmpty();
}

bool VerifyProtectionPassword(const QString& entered) {
    if (TheSettings.PasswordViewProtectionPassword.isEmpty())
        return false;
    const QString stored = DecryptPwd(TheSettings.PasswordViewProtectionPassword);
    if (stored.isEmpty())
        return false;
    return entered == stored;
}

void SetProtectionPassword(const QString& text) {
    TheSettings.PasswordViewProtectionPassword = EncryptPwd(text);
}
