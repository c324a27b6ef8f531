#pragma once

// A file system of its own for a test: a small tmpfs mounted on a folder, filled up or made read-only on
// demand, so that saves meet a full disk as it really happens (ENOSPC at whichever write needs a block no
// longer there, often the last flush) or a read-only one. The test process takes a mount namespace of its
// own first (PrivateMounts), so its mounts are seen by it and its children only and go when it ends,
// whatever way it ends.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// Why this process cannot mount file systems of its own; empty when it can. Call it before any thread
// starts (a namespace-scope initialiser of the test): a namespace taken later would be the calling thread's
// alone.
inline QString PrivateMounts() {
    if (::geteuid() != 0)
        return QStringLiteral("mounting a small file system needs root");
    if (::unshare(CLONE_NEWNS) != 0)
        return "no mount namespace of its own (unshare: " + QString::fromLocal8Bit(std::strerror(errno)) +
               ")";
    // Mounts made from here on stay in this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private: " + QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

class SmallDisk {
public:
    // Mounts a tmpfs of the given size on folder (created when missing), hiding what the folder held.
    SmallDisk(const QString& folder, int kib) : m_folder(QDir(folder).absolutePath()) {
        QDir().mkpath(m_folder);
        const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0700";
        if (::mount("tmpfs", native().constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
            m_error =
                "cannot mount a tmpfs on " + m_folder + ": " + QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk() {
        if (m_error.isEmpty())
            ::umount2(native().constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted.
    QString error() const { return m_error; }
    QString folder() const { return m_folder; }

    // Takes every free block: the next write that needs a new one fails with ENOSPC.
    bool fill() {
        const int fd = ::open(QFile::encodeName(fillerPath()).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'f');
        for (qsizetype size = block.size(); size > 0;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(size));
            if (n < 0 && errno == ENOSPC)
                size /= 2; // the last blocks, down to the last byte
            else if (n < 0 && errno != EINTR)
                break;
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Gives the space back.
    void free() { QFile::remove(fillerPath()); }
    // Remounts it read-only.
    bool makeReadOnly() {
        return ::mount(nullptr, native().constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }
    // The name of the file that fills it: the tests leave it out of what they compare.
    static QString fillerName() { return QStringLiteral(".filler"); }

private:
    QByteArray native() const { return QFile::encodeName(m_folder); }
    QString fillerPath() const { return m_folder + '/' + fillerName(); }

    QString m_folder;
    QString m_error;
};
