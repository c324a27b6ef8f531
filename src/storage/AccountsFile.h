#pragma once

#include "model/MailAccountClass.h"

#include <QString>
#include <QStringList>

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

// What the last load met besides its result (one thread loads at a time: the GUI thread, or qiv2-cli's).
struct TLoadReport {
    // Why the file could not be used, as logged; empty after a full load.
    QString Problem;
    // "host (user)" of each account whose stored password or refresh token could not be unscrambled (written
    // with other [Scrambler] values, or in a form this program does not read): loaded without it.
    QStringList UnreadableSecrets;
};
const TLoadReport& LastLoadReport();

// Writes TheSettings and MailAccounts as a whole; the old file stays intact on any failure. Throws
// TQiv2Error.
void SaveAccountsToFile(const QString& path);
// Resets TheSettings to its defaults, then fills it and MailAccounts from the file. Logs every failure.
TLoadResult LoadAccountsFromFile(const QString& path);
// What LoadAccountsFromFile does with the file's bytes once read (TheSettings already at its defaults).
TLoadResult LoadAccountsFromBytes(QByteArray bytes);
// The program's own load at start: an unusable accounts file is first kept as a byte copy beside it.
TLoadResult LoadAccountsAtStart();

// The file's compact JSON text (pure ASCII).
QByteArray SerializeAccounts(const TConfigData& settings, const QList<TMailAccount>& accounts);
