#include "storage/AccountsFile.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/Scrambler.h"
#include "storage/TextUtil.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

void appendKey(QByteArray& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

void appendStringMember(QByteArray& out, const char* key, QStringView value) {
    appendKey(out, key);
    AppendJsonString(out, value);
    out += ',';
}

void appendNumberMember(QByteArray& out, const char* key, qint64 value) {
    appendKey(out, key);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end - digits);
    out += ',';
}

void appendBoolMember(QByteArray& out, const char* key, bool value) {
    appendKey(out, key);
    out += value ? "true," : "false,";
}

// Replaces the trailing comma of the last member by the closing bracket.
void closeWith(QByteArray& out, char bracket) {
    if (out.endsWith(','))
        out.chop(1);
    out += bracket;
}

QString jsonTypeName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    default:
        return QStringLiteral("a value");
    }
}

[[noreturn]] void conversionError(QLatin1StringView key, const QString& what) {
    throw TQiv2Error("Value of \"" + key + "\" " + what);
}

// A JSON number without a fractional part.
bool isJsonInteger(const QJsonValue& v, qint64* out) {
    const double d = v.toDouble();
    if (!(d >= -9.0e18 && d <= 9.0e18) || std::trunc(d) != d)
        return false;
    *out = v.toInteger();
    return true;
}

// Optional sign and decimal digits only, within 32 bits.
bool parseWholeNumber(const QString& text, qint32* out) {
    const qsizetype digitsFrom = text.startsWith('+') || text.startsWith('-') ? 1 : 0;
    if (text.size() <= digitsFrom)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < '0' || text.at(i) > '9')
            return false;
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}

TMailAccount readAccount(const QJsonValue& element) {
    if (!element.isObject())
        throw TQiv2Error("Account element is " + jsonTypeName(element) + ", not an object");
    const QJsonObject o = element.toObject();
    TMailAccount a;
    // "IMAP_Host" is an older name, used only when "Host" is absent.
    a.Host = TrimControl(ReadJsonString(o, "Host"_L1, ReadJsonString(o, "IMAP_Host"_L1, QString())));
    a.User = TrimControl(ReadJsonString(o, "User"_L1, QString()));
    const QString pwd = ReadJsonString(o, "Password"_L1, QString());
    a.Password = pwd.isEmpty() ? QString() : DecryptPwd(pwd);
    a.Port = ReadJsonInteger(o, "Port"_L1, 993);
    a.SSL_Required = ReadJsonBoolean(o, "SSL_Required"_L1, true);
    a.Timeout_Seconds = ReadJsonInteger(o, "Timeout_Seconds"_L1, 5);
    a.Webmail = TrimControl(ReadJsonString(o, "Webmail"_L1, QString()));
    a.KBUsed = ReadJsonInteger(o, "KBUsed"_L1, 0);
    a.KBMax = ReadJsonInteger(o, "KBMax"_L1, 0);
    a.AuthMethod = ReadJsonInteger(o, "AuthMethod"_L1, 0);
    a.OAuth2Provider = ReadJsonInteger(o, "OAuth2Provider"_L1, 0);
    const QString token = ReadJsonString(o, "RefreshToken"_L1, QString());
    a.RefreshToken = token.isEmpty() ? QString() : DecryptPwd(token);
    return a;
}

void readAccountsArray(const QJsonArray& array) {
    for (const QJsonValue& element : array) {
        const TMailAccount a = readAccount(element);
        LogMessage("  Loaded account: " + a.Host + " (" + a.User + ")");
        MailAccounts.Add(a);
    }
}

void readSettings(const QJsonObject& s) {
    TheSettings.OccupationThreshold =
        ReadJsonInteger(s, "OccupationThreshold"_L1, TheSettings.OccupationThreshold);
    TheSettings.RefreshInMinutes = ReadJsonInteger(s, "RefreshMinutes"_L1, TheSettings.RefreshInMinutes);
    TheSettings.startMinimized = ReadJsonBoolean(s, "startMinimized"_L1, TheSettings.startMinimized);
    TheSettings.autoStart = ReadJsonBoolean(s, "autoStart"_L1, TheSettings.autoStart);
    TheSettings.DontShowTutorial = ReadJsonBoolean(s, "DontShowTutorial"_L1, TheSettings.DontShowTutorial);
    TheSettings.PasswordViewProtectionPassword =
        ReadJsonString(s, "PasswordViewProtectionPassword"_L1, TheSettings.PasswordViewProtectionPassword);
}

} // namespace

// QJsonDocument only takes an object or an array at the top; a lone scalar is recognised by wrapping it.
bool IsTopLevelJsonScalar(const QByteArray& json) {
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + json + "]");
    if (!wrapped.isArray() || wrapped.array().size() != 1)
        return false;
    const QJsonValue v = wrapped.array().at(0);
    return !v.isObject() && !v.isArray();
}

bool IsUnusable(TLoadResult result) {
    switch (result) {
    case TLoadResult::ReadError:
    case TLoadResult::NotJson:
    case TLoadResult::UnknownFormat:
    case TLoadResult::ConversionError:
        return true;
    default:
        return false;
    }
}

void AppendJsonString(QByteArray& out, QStringView text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '"';
    const QChar* p = text.data();
    const QChar* const end = p + text.size();
    while (p < end) {
        // Plain printable ASCII goes in as one run.
        const QChar* run = p;
        while (p < end && p->unicode() >= 32 && p->unicode() < 128 && *p != '"' && *p != '\\' && *p != '/')
            ++p;
        if (p > run) {
            const qsizetype at = out.size();
            out.resize(at + (p - run));
            char* dst = out.data() + at;
            for (const QChar* c = run; c < p; ++c)
                *dst++ = static_cast<char>(c->unicode());
        }
        if (p == end)
            break;
        const char16_t u = p->unicode();
        ++p;
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            const char esc[] = {
                '\\', 'u', hex[(u >> 12) & 0xF], hex[(u >> 8) & 0xF], hex[(u >> 4) & 0xF], hex[u & 0xF]};
            out.append(esc, 6);
        }
        }
    }
    out += '"';
}

QByteArray SerializeAccounts(const TConfigData& settings, const QList<TMailAccount>& accounts) {
    QByteArray out;
    out.reserve(200 + accounts.size() * 360);
    out += "{\"Settings\":{";
    appendNumberMember(out, "OccupationThreshold", settings.OccupationThreshold);
    appendNumberMember(out, "RefreshMinutes", settings.RefreshInMinutes);
    appendBoolMember(out, "startMinimized", settings.startMinimized);
    appendBoolMember(out, "autoStart", settings.autoStart);
    appendBoolMember(out, "DontShowTutorial", settings.DontShowTutorial);
    appendStringMember(out, "PasswordViewProtectionPassword", settings.PasswordViewProtectionPassword);
    closeWith(out, '}');
    out += ",\"Accounts\":[";
    for (const TMailAccount& a : accounts) {
        out += '{';
        appendStringMember(out, "Host", a.Host);
        appendStringMember(out, "User", a.User);
        appendStringMember(out, "Password", EncryptPwd(a.Password));
        appendNumberMember(out, "Port", a.Port);
        appendBoolMember(out, "SSL_Required", a.SSL_Required);
        appendNumberMember(out, "Timeout_Seconds", a.Timeout_Seconds);
        appendStringMember(out, "Webmail", a.Webmail);
        appendNumberMember(out, "KBUsed", a.KBUsed);
        appendNumberMember(out, "KBMax", a.KBMax);
        appendNumberMember(out, "AuthMethod", a.AuthMethod);
        appendNumberMember(out, "OAuth2Provider", a.OAuth2Provider);
        appendStringMember(out, "RefreshToken", EncryptPwd(a.RefreshToken));
        closeWith(out, '}');
        out += ',';
    }
    closeWith(out, ']');
    out += '}';
    return out;
}

QString FileTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
}

void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes) {
    // Written beside the target and renamed over it, so a failed write leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw TQiv2Error("Cannot create file \"" + path + "\": " + file.errorString());
    file.setPermissions(kOwnerOnly);
    if (file.write(bytes) != bytes.size()) {
        const QString err = file.errorString();
        file.cancelWriting();
        throw TQiv2Error("Cannot write file \"" + path + "\": " + err);
    }
    if (!file.commit())
        throw TQiv2Error("Cannot write file \"" + path + "\": " + file.errorString());
}

void CopyFileOwnerOnly(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw TQiv2Error("Cannot open file \"" + source + "\": " + in.errorString());
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        throw TQiv2Error("Cannot read file \"" + source + "\": " + in.errorString());
    WriteFileOwnerOnly(target, bytes);
}

void SaveAccountsToFile(const QString& path) {
    WriteFileOwnerOnly(path, SerializeAccounts(TheSettings, MailAccounts.Items()));
}

QString ReadJsonString(const QJsonObject& object, QLatin1StringView key, const QString& def) {
    const QJsonValue v = object.value(key);
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return def;
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        qint64 i = 0;
        if (isJsonInteger(v, &i))
            return QString::number(i);
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    default:
        conversionError(key, "is " + jsonTypeName(v) + ", not a text");
    }
}

qint32 ReadJsonInteger(const QJsonObject& object, QLatin1StringView key, qint32 def) {
    const QJsonValue v = object.value(key);
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return def;
    case QJsonValue::Double: {
        qint64 i = 0;
        if (isJsonInteger(v, &i) && i >= std::numeric_limits<qint32>::min() &&
            i <= std::numeric_limits<qint32>::max())
            return static_cast<qint32>(i);
        conversionError(key, "is not a valid integer value");
    }
    case QJsonValue::String: {
        qint32 i = 0;
        if (parseWholeNumber(v.toString(), &i))
            return i;
        conversionError(key, "'" + v.toString() + "' is not a valid integer value");
    }
    default:
        conversionError(key, "is " + jsonTypeName(v) + ", not a number");
    }
}

bool ReadJsonBoolean(const QJsonObject& object, QLatin1StringView key, bool def) {
    const QJsonValue v = object.value(key);
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return def;
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double: {
        qint64 i = 0;
        if (isJsonInteger(v, &i))
            return i != 0;
        conversionError(key, "is not a valid boolean value");
    }
    case QJsonValue::String: {
        const QString s = v.toString().trimmed();
        if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
        qint32 i = 0;
        if (parseWholeNumber(s, &i))
            return i != 0;
        conversionError(key, "'" + v.toString() + "' is not a valid boolean value");
    }
    default:
        conversionError(key, "is " + jsonTypeName(v) + ", not a boolean");
    }
}

std::optional<QJsonObject> ReadJsonObject(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isObject())
        conversionError(key, "is " + jsonTypeName(v) + ", not an object");
    return v.toObject();
}

std::optional<QJsonArray> ReadJsonArray(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isArray())
        conversionError(key, "is " + jsonTypeName(v) + ", not an array");
    return v.toArray();
}

TLoadResult LoadAccountsFromFile(const QString& path) {
    TheSettings = TConfigData();

    if (!QFileInfo::exists(path)) {
        LogMessage("LoadAccountsFromFile: File does not exist: " + path, TLogLevel::Warn);
        return TLoadResult::Missing;
    }

    QByteArray bytes;
    QString text;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw TQiv2Error("Cannot open file \"" + path + "\": " + file.errorString());
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw TQiv2Error("Cannot read file \"" + path + "\": " + file.errorString());
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        text = DecodeUtf8Strict(bytes);
    } catch (const std::exception& e) {
        LogMessage("LoadAccountsFromFile: Error reading file: " + ExceptionMessage(e), TLogLevel::Error);
        return TLoadResult::ReadError;
    }

    if (TrimControl(text).isEmpty()) {
        LogMessage(QStringLiteral("LoadAccountsFromFile: File is empty"), TLogLevel::Warn);
        return TLoadResult::Empty;
    }
    LogMessage("LoadAccountsFromFile: JSON content length: " + QString::number(text.size()));

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    const bool scalar = doc.isNull() && IsTopLevelJsonScalar(bytes);
    if (doc.isNull() && !scalar) {
        LogMessage(QStringLiteral("LoadAccountsFromFile: Failed to parse JSON"), TLogLevel::Error);
        return TLoadResult::NotJson;
    }

    MailAccounts.Clear();
    try {
        if (doc.isArray()) {
            LogMessage(QStringLiteral("LoadAccountsFromFile: Loading legacy format (array)"));
            readAccountsArray(doc.array());
            LogMessage("LoadAccountsFromFile: Loaded " + QString::number(MailAccounts.Count()) +
                       " accounts (legacy format)");
        } else if (doc.isObject()) {
            LogMessage(QStringLiteral("LoadAccountsFromFile: Loading new format (object)"));
            const QJsonObject root = doc.object();
            if (const auto settings = ReadJsonObject(root, "Settings"_L1)) {
                readSettings(*settings);
                LogMessage(QStringLiteral("  Loaded settings"));
            }
            if (const auto accounts = ReadJsonArray(root, "Accounts"_L1)) {
                readAccountsArray(*accounts);
                LogMessage("LoadAccountsFromFile: Loaded " + QString::number(MailAccounts.Count()) +
                           " accounts (new format)");
            } else {
                LogMessage(QStringLiteral("LoadAccountsFromFile: No Accounts array found"), TLogLevel::Warn);
            }
        } else {
            LogMessage(QStringLiteral("LoadAccountsFromFile: Unknown JSON format"), TLogLevel::Error);
            return TLoadResult::UnknownFormat;
        }
    } catch (const std::exception& e) {
        LogMessage("LoadAccountsFromFile: Error parsing JSON: " + ExceptionMessage(e), TLogLevel::Error);
        return TLoadResult::ConversionError;
    }
    return TLoadResult::Loaded;
}

TLoadResult LoadAccountsAtStart() {
    const QString path = GetAccountsFilePath();
    const TLoadResult result = LoadAccountsFromFile(path);
    if (IsUnusable(result)) {
        const QString copy = path + ".unreadable." + FileTimeStamp();
        try {
            CopyFileOwnerOnly(path, copy);
            LogMessage("LoadAccountsFromFile: Kept a copy of the unreadable file: " + copy, TLogLevel::Warn);
        } catch (const std::exception& e) {
            LogMessage("LoadAccountsFromFile: Could not keep a copy of the unreadable file: " +
                           ExceptionMessage(e),
                       TLogLevel::Error);
        }
    }
    return result;
}
