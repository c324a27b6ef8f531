#include "storage/SafeFileWrite.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A lock on a folder: saves into it share it, the clean-up of their leftovers takes it alone, so it never
// removes the file of a save in progress in another process. Released by the system if the process dies.
class TFolderLock {
public:
    TFolderLock(const QString& folder, int operation)
        : FFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        FLocked = FFd >= 0 && ::flock(FFd, operation) == 0;
    }
    ~TFolderLock() {
        if (FFd >= 0)
            ::close(FFd); // unlocks
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;
    bool Locked() const { return FLocked; }

private:
    int FFd;
    bool FLocked = false;
};

} // namespace

void WriteFileAtomically(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    // Written beside the target and renamed over it, so a failed write leaves the old file whole.
    const TFolderLock saving(QFileInfo(path).absolutePath(), LOCK_SH);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw TQiv2Error("Cannot create file \"" + path + "\": " + file.errorString());
    file.setPermissions(permissions);
    // write() may only fill a buffer, and commit() renames the file over the old one even when writing that
    // buffer out failed (a full disk): every byte goes out, and reaches the disk, before the rename. The
    // temporary file goes with the QSaveFile.
    QString failure;
    if (file.write(bytes) != bytes.size() || !file.flush())
        failure = file.errorString();
    else if (::fsync(file.handle()) != 0 && errno != EINVAL)
        failure = QString::fromLocal8Bit(std::strerror(errno));
    if (!failure.isEmpty()) {
        file.cancelWriting();
        throw TQiv2Error("Cannot write file \"" + path + "\": " + failure);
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

namespace {

bool isAsciiAlnum(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// One of our files' names (backups and set-aside copies included) with QSaveFile's six-character suffix:
// NAME[.backup.STAMP|.unreadable.STAMP].XXXXXX, STAMP of digits, '_' and '.'. Matched by hand: every run
// of either program asks, and a regular expression would be compiled for it each time.
bool isStaleSaveFile(QStringView name) {
    for (QLatin1StringView file : {"mailboxes.qiv"_L1, "qiv2.conf"_L1, "qiv.pdf"_L1, "history.sqlite"_L1}) {
        if (!name.startsWith(file))
            continue;
        const QStringView rest = name.mid(file.size());
        if (rest.size() < 7 || rest.at(rest.size() - 7) != u'.' ||
            !std::all_of(rest.end() - 6, rest.end(), isAsciiAlnum))
            return false;
        const QStringView between = rest.chopped(7);
        if (between.isEmpty())
            return true;
        for (QLatin1StringView kind : {".backup."_L1, ".unreadable."_L1}) {
            if (!between.startsWith(kind))
                continue;
            const QStringView stamp = between.mid(kind.size());
            return !stamp.isEmpty() && std::all_of(stamp.begin(), stamp.end(), [](QChar c) {
                return (c >= u'0' && c <= u'9') || c == u'_' || c == u'.';
            });
        }
        return false;
    }
    return false;
}

} // namespace

QStringList RemoveStaleSaveFiles(const QString& folder) {
    QStringList removed;
    const TFolderLock alone(folder, LOCK_EX | LOCK_NB);
    if (!alone.Locked())
        return removed;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (isStaleSaveFile(name) && QFile::remove(folder + '/' + name))
            removed << name;
    }
    return removed;
}

void RemoveLeftoversOfSaves() {
    const QString folder = GetDataFolder();
    if (folder.isEmpty())
        return;
    for (const QString& name : RemoveStaleSaveFiles(folder))
        LogMessage("Removed the leftover of an interrupted save: " + name);
}

QString FileTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
}
