#include "storage/JsonCodec.h"

#include "log/Qiv2Error.h"

#include <QJsonDocument>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace {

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

// Optional sign and decimal digits only, within the range of T.
template <typename T> bool parseWholeNumber(const QString& text, T* out) {
    const qsizetype digitsFrom = text.startsWith('+') || text.startsWith('-') ? 1 : 0;
    if (text.size() <= digitsFrom)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < '0' || text.at(i) > '9')
            return false;
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return false;
    *out = static_cast<T>(v);
    return true;
}

// One string literal with its quotes.
void appendJsonString(QByteArray& out, QStringView text) {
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

} // namespace

void JsonWriter::Key(const char* key) {
    if (!key)
        return;
    // In one piece: QByteArray's appends each cost more than the copy.
    const qsizetype size = qsizetype(std::strlen(key));
    const qsizetype at = m_text.size();
    m_text.resize(at + size + 3);
    char* out = m_text.data() + at;
    *out++ = '"';
    std::memcpy(out, key, size_t(size));
    out += size;
    *out++ = '"';
    *out = ':';
}

void JsonWriter::Close(char bracket) {
    if (m_text.endsWith(','))
        m_text.chop(1);
    m_text += bracket;
    m_text += ',';
}

void JsonWriter::BeginObject(const char* key) {
    Key(key);
    m_text += '{';
}

void JsonWriter::BeginArray(const char* key) {
    Key(key);
    m_text += '[';
}

void JsonWriter::AddString(const char* key, QStringView value) {
    Key(key);
    appendJsonString(m_text, value);
    m_text += ',';
}

void JsonWriter::AddNumber(const char* key, qint64 value) {
    Key(key);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_text.append(digits, end - digits);
    m_text += ',';
}

void JsonWriter::AddBool(const char* key, bool value) {
    Key(key);
    m_text += value ? "true," : "false,";
}

QByteArray JsonWriter::TakeText() {
    if (m_text.endsWith(','))
        m_text.chop(1);
    return std::exchange(m_text, QByteArray());
}

QString JsonTypeName(const QJsonValue& v) {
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

// QJsonDocument only takes an object or an array at the top; a lone scalar is recognised by wrapping it.
bool IsTopLevelJsonScalar(const QByteArray& json) {
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + json + "]");
    if (!wrapped.isArray() || wrapped.array().size() != 1)
        return false;
    const QJsonValue v = wrapped.array().at(0);
    return !v.isObject() && !v.isArray();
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
        conversionError(key, "is " + JsonTypeName(v) + ", not a text");
    }
}

namespace {

template <typename T> T readJsonWhole(const QJsonObject& object, QLatin1StringView key, T def) {
    const QJsonValue v = object.value(key);
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return def;
    case QJsonValue::Double: {
        qint64 i = 0;
        if (isJsonInteger(v, &i) && i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
            return static_cast<T>(i);
        conversionError(key, "is not a valid integer value");
    }
    case QJsonValue::String: {
        T i = 0;
        if (parseWholeNumber(v.toString(), &i))
            return i;
        conversionError(key, "'" + v.toString() + "' is not a valid integer value");
    }
    default:
        conversionError(key, "is " + JsonTypeName(v) + ", not a number");
    }
}

} // namespace

qint32 ReadJsonInteger(const QJsonObject& object, QLatin1StringView key, qint32 def) {
    return readJsonWhole(object, key, def);
}

qint64 ReadJsonInteger64(const QJsonObject& object, QLatin1StringView key, qint64 def) {
    return readJsonWhole(object, key, def);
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
        conversionError(key, "is " + JsonTypeName(v) + ", not a boolean");
    }
}

std::optional<QJsonObject> ReadJsonObject(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isObject())
        conversionError(key, "is " + JsonTypeName(v) + ", not an object");
    return v.toObject();
}

std::optional<QJsonArray> ReadJsonArray(const QJsonObject& object, QLatin1StringView key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isArray())
        conversionError(key, "is " + JsonTypeName(v) + ", not an array");
    return v.toArray();
}
