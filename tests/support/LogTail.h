#pragma once

#include "log/LogHelper.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <sys/stat.h>

inline ino_t inodeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The lines the log file gained since construction, also when the log has been rotated meanwhile (up to
// its three older generations).
struct LogTail {
    qint64 at = QFile(GetLogFilePath()).size();
    ino_t inode = inodeOf(GetLogFilePath());

    QString text() const {
        const QString path = GetLogFilePath();
        // The generation that was the current file at construction, then the newer ones.
        int generation = 0;
        while (generation <= 3 &&
               inodeOf(generation == 0 ? path : path + '.' + QString::number(generation)) != inode)
            ++generation;
        if (generation > 3)
            generation = 0; // gone (or none at construction): what the current file holds
        QByteArray bytes;
        for (int g = generation; g >= 0; --g) {
            QFile f(g == 0 ? path : path + '.' + QString::number(g));
            if (f.open(QIODevice::ReadOnly) && (g != generation || f.seek(std::min(at, f.size()))))
                bytes += f.readAll();
        }
        return QString::fromUtf8(bytes);
    }
    // "LEVEL message": one whole file line with that level and message.
    bool has(const QString& levelAndMessage) const {
        const QString level = levelAndMessage.section(' ', 0, 0);
        const QString message = levelAndMessage.section(' ', 1);
        return QRegularExpression("\\[" + level + "\\] \\[TID:\\d+\\] " +
                                  QRegularExpression::escape(message) + "\\r\\n")
            .match(text())
            .hasMatch();
    }
};

// Permission bits as the file system holds them (0600, 0700 ...).
inline int posixMode(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
