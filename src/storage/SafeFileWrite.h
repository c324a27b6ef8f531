#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Whole-file writes, atomic (QSaveFile): a failed write leaves the old file whole, and a new file takes the
// place of the old one with the given permissions, whatever the umask. Throw TQiv2Error.
void WriteFileAtomically(const QString& path, const QByteArray& bytes, QFile::Permissions permissions);
// The same with 0600.
void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes);
void CopyFileOwnerOnly(const QString& source, const QString& target);

// Local time as yyyymmdd_hhnnss, for backup and copy names.
QString FileTimeStamp();
