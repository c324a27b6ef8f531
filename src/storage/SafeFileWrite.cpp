#include "storage/SafeFileWrite.h"

#include "log/Qiv2Error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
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

namespace {

QByteArray readWholeFile(const QString& source) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw TQiv2Error("Cannot open file \"" + source + "\": " + in.errorString());
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        throw TQiv2Error("Cannot read file \"" + source + "\": " + in.errorString());
    return bytes;
}

// A name no other file has, claimed by creating it empty and exclusively: another writer looking for a free
// name at the same moment cannot take it too.
QString claimNewFile(const QString& base) {
    for (int n = 0; n < 1000; ++n) {
        const QString name = n == 0 ? base : base + '.' + QString::number(n);
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
            return name;
        const QFileInfo taken(name);
        if (!taken.exists() && !taken.isSymLink())
            throw TQiv2Error("Cannot create file \"" + name + "\": " + file.errorString());
    }
    throw TQiv2Error("Cannot create file \"" + base + "\": every name up to " + base + ".999 is taken");
}

} // namespace

QString WriteNewFileOwnerOnly(const QString& base, const QByteArray& bytes) {
    const QString name = claimNewFile(base);
    try {
        WriteFileOwnerOnly(name, bytes);
    } catch (...) {
        QFile::remove(name);
        throw;
    }
    return name;
}

QString CopyToNewFileOwnerOnly(const QString& source, const QString& base) {
    return WriteNewFileOwnerOnly(base, readWholeFile(source));
}

QString FileTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
}
