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
    // A JSON object with neither "Settings" nor "Accounts" (a package.json, "{}"): it loads as no accounts
    // and the default settings, but it is some other file, not an accounts file.
    bool NotAnAccountsFile = false;
};
const TLoadReport& LastLoadReport();

// Whether path names the program's own accounts file, however it is spelled (through a symbolic link, a hard
// link, "..", a relative path).
bool IsProgramAccountsFile(const QString& path);

// Writes TheSettings and MailAccounts as a whole; the old file stays intact on any failure. Throws
// TQiv2Error. With the keyring store the secrets of the program's own accounts file go into the keyring and
// the file holds them empty; any other file holds them scrambled, as with the file store, and leaves the
// keyring as it is.
void SaveAccountsToFile(const QString& path);
// The same, always with the secrets scrambled in the file, whatever the store: exported files import
// anywhere. Throws TQiv2Error, also when secrets kept in the keyring could not be read.
void WriteAccountsWithSecrets(const QString& path);
// Resets TheSettings to its defaults, then fills it and MailAccounts from the file. Logs every failure. With
// the keyring store, secrets the file holds empty are read from the keyring.
TLoadResult LoadAccountsFromFile(const QString& path);
// What LoadAccountsFromFile does with the file's bytes once read (TheSettings already at its defaults).
TLoadResult LoadAccountsFromBytes(QByteArray bytes);
// The program's own load at start: an unusable accounts file is first kept as a byte copy beside it.
TLoadResult LoadAccountsAtStart();

// The file's compact JSON text (pure ASCII); without secrets every secret field is empty.
QByteArray SerializeAccounts(const TConfigData& settings, const QList<TMailAccount>& accounts,
                             bool withSecrets = true);
