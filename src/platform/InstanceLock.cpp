#include "platform/InstanceLock.h"

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QByteArray lockPath(const QString& name) {
    // Qt checks the runtime folder's owner and mode (and makes a private one when the variable is unset).
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QByteArray() : QFile::encodeName(folder + '/' + name + ".lock");
}

} // namespace

bool IsDesktopProgramRunning() {
    const QByteArray path = lockPath(QString::fromLatin1(kInstanceLockName));
    if (path.isEmpty())
        return false;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared lock only looks: it fails while the program holds its exclusive one, and is given back at
    // once.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TFlockInstanceLock::~TFlockInstanceLock() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TFlockInstanceLock::TryLock(const QString& name) {
    const QByteArray path = lockPath(name);
    if (path.isEmpty())
        return true;
    // O_CLOEXEC: a child started later must not keep the lock alive after we end.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    FFd = fd;
    return true;
}
