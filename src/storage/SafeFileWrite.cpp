#include "storage/SafeFileWrite.h"

#include "log/Qiv2Error.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

void WriteFileAtomically(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    // Written beside the target and renamed over it, so a failed write leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw TQiv2Error("Cannot create file \"" + path + "\": " + file.errorString());
    file.setPermissions(permissions);
    if (file.write(bytes) != bytes.size()) {
        const QString err = file.errorString();
        file.cancelWriting();
        throw TQiv2Error("Cannot write file \"" + path + "\": " + err);
    }
    if (!file.commit())
        throw TQiv2Error("Cannot write file \"" + path + "\": " + file.errorString());
}

void WriteFileOwnerOnly(const QString& path, const QByteArray& bytes) {
    WriteFileAtomically(path, bytes, QFile::ReadOwner | QFile::WriteOwner);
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

QString FileTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
}
