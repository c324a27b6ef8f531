#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// Whole-file writes, atomic (QSaveFile): a failed write leaves the old file whole, and a new file takes the
// place of the old one with the given permissions, whatever the umask. Throw TQiv2Error.
void WriteFileAtomically(const QString& path, const QByteArray& bytes, QFile::Permissions permissions);
// The same with 0600.
void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes);

// Writes bytes (0600) to a file of their own: base when that name is free, else base + ".1", ".2" …, so that
// no other file is replaced (two backups within one second). Returns the name written. Throws TQiv2Error and
// then leaves nothing behind.
QString WriteNewFileOwnerOnly(const QString& base, const QByteArray& bytes);
// The same with a byte copy of source.
QString CopyToNewFileOwnerOnly(const QString& source, const QString& base);

// Removes what interrupted saves left in a folder: our files' temporary names (a save killed between naming
// its finished file and renaming it over the old one). Skipped while a save is under way in any process.
// Returns the names removed.
QStringList RemoveStaleSaveFiles(const QString& folder);
// The same for the data folder at a program's start, each removal logged.
void RemoveLeftoversOfSaves();

// Local time as yyyymmdd_hhnnss, for backup and copy names.
QString FileTimeStamp();
