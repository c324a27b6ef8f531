#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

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

// Local time as yyyymmdd_hhnnss, for backup and copy names.
QString FileTimeStamp();
