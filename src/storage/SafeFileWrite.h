#pragma once

#include <QByteArray>
#include <QString>

// Whole-file writes, 0600, atomic (QSaveFile): a failed write leaves the old file whole. Throw TQiv2Error.
void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes);
void CopyFileOwnerOnly(const QString& source, const QString& target);

// Local time as yyyymmdd_hhnnss, for backup and copy names.
QString FileTimeStamp();
