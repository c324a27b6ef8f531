#include "platform/InstanceLock.h"

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TFlockInstanceLock::~TFlockInstanceLock() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TFlockInstanceLock::TryLock(const QString& name) {
    // Qt checks the runtime folder's owner and mode (and makes a private one when the variable is unset).
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return true;
    const QByteArray path = QFile::encodeName(folder + '/' + name + ".lock");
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
