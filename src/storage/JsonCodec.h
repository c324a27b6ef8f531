#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// Compact JSON as the accounts file has it: members in the order they are added, no white space, pure
// ASCII ("/" and every code unit from 128 up escaped, hex digits in upper case). QJsonDocument writes
// neither the escapes nor a fixed member order.
class JsonWriter {
public:
    explicit JsonWriter(qsizetype reserve = 0) { m_text.reserve(reserve); }

    // key names the member of the enclosing object; null for an array element or the top-level value.
    void BeginObject(const char* key = nullptr);
    void EndObject() { Close('}'); }
    void BeginArray(const char* key = nullptr);
    void EndArray() { Close(']'); }
    void AddString(const char* key, QStringView value);
    void AddNumber(const char* key, qint64 value);
    void AddBool(const char* key, bool value);

    QByteArray TakeText();

private:
    void Key(const char* key);
    void Close(char bracket);

    // Every value is followed by a comma; closing a bracket takes back the last one.
    QByteArray m_text;
};

// True for JSON text that is a lone string, number, boolean or null (QJsonDocument refuses those).
bool IsTopLevelJsonScalar(const QByteArray& json);

// Readers with defaults; null counts as absent; a value of the wrong type throws TQiv2Error.
QString ReadJsonString(const QJsonObject& object, QLatin1StringView key, const QString& def);
qint32 ReadJsonInteger(const QJsonObject& object, QLatin1StringView key, qint32 def);
qint64 ReadJsonInteger64(const QJsonObject& object, QLatin1StringView key, qint64 def);
bool ReadJsonBoolean(const QJsonObject& object, QLatin1StringView key, bool def);
std::optional<QJsonObject> ReadJsonObject(const QJsonObject& object, QLatin1StringView key);
std::optional<QJsonArray> ReadJsonArray(const QJsonObject& object, QLatin1StringView key);

// "an object", "a number" ... for conversion error texts.
QString JsonTypeName(const QJsonValue& value);
