#pragma once

#include "model/MailAccountClass.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// How a load ended. The loader itself never throws; callers that care (start-up, qiv2-cli) look here.
enum class TLoadResult {
    Loaded,          // object or legacy layout read to the end (possibly without an "Accounts" array)
    Missing,         // no file
    Empty,           // blank file
    ReadError,       // cannot read, or not UTF-8
    NotJson,         // parse error
    UnknownFormat,   // top-level scalar
    ConversionError, // a value of the wrong type part-way; what came before it was kept
};

// A file that exists but cannot be used: the next save would overwrite what the user had.
bool IsUnusable(TLoadResult result);

// Writes TheSettings and MailAccounts as a whole; the old file stays intact on any failure. Throws
// TQiv2Error.
void SaveAccountsToFile(const QString& path);
// Resets TheSettings to its defaults, then fills it and MailAccounts from the file. Logs every failure.
TLoadResult LoadAccountsFromFile(const QString& path);
// The program's own load at start: an unusable accounts file is first kept as a byte copy beside it.
TLoadResult LoadAccountsAtStart();

// Local time as yyyymmdd_hhnnss, for backup and copy names.
QString FileTimeStamp();
// Whole-file writes, 0600, atomic (QSaveFile). Throw TQiv2Error.
void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes);
void CopyFileOwnerOnly(const QString& source, const QString& target);

// The file's compact JSON text (pure ASCII).
QByteArray SerializeAccounts(const TConfigData& settings, const QList<TMailAccount>& accounts);
// One JSON string literal with its quotes, escaped as the accounts file writes it.
void AppendJsonString(QByteArray& out, QStringView text);

// True for JSON text that is a lone string, number, boolean or null (QJsonDocument refuses those).
bool IsTopLevelJsonScalar(const QByteArray& json);

// Readers with defaults; null counts as absent; a value of the wrong type throws TQiv2Error.
QString ReadJsonString(const QJsonObject& object, QLatin1StringView key, const QString& def);
qint32 ReadJsonInteger(const QJsonObject& object, QLatin1StringView key, qint32 def);
bool ReadJsonBoolean(const QJsonObject& object, QLatin1StringView key, bool def);
std::optional<QJsonObject> ReadJsonObject(const QJsonObject& object, QLatin1StringView key);
std::optional<QJsonArray> ReadJsonArray(const QJsonObject& object, QLatin1StringView key);
