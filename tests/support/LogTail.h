#pragma once

#include "log/LogHelper.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <sys/stat.h>

// The lines the log file gained since construction.
struct LogTail {
    qint64 at = QFile(GetLogFilePath()).size();

    QString text() const {
        QFile f(GetLogFilePath());
        if (!f.open(QIODevice::ReadOnly) || !f.seek(at))
            return QString();
        return QString::fromUtf8(f.readAll());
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
