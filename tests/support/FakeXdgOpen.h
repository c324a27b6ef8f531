#pragma once

#include "TestFiles.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// An xdg-open first on PATH while the object lives (PATH as it was afterwards): it records its argument,
// then runs the rest of its script ("exit 3", "sleep 30").
class FakeXdgOpen {
public:
    explicit FakeXdgOpen(const QByteArray& script) : m_oldPath(qgetenv("PATH")) {
        writeBytes(m_dir.filePath("xdg-open"), "#!/bin/sh\necho \"$1\" >> '" +
                                                   QFile::encodeName(m_dir.filePath("calls")) + "'\n" +
                                                   script + "\n");
        QFile::setPermissions(m_dir.filePath("xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
    }
    ~FakeXdgOpen() { qputenv("PATH", m_oldPath); }
    FakeXdgOpen(const FakeXdgOpen&) = delete;
    FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

    // The folder to put first on a child process's PATH.
    QString dir() const { return m_dir.path(); }
    // The arguments it was started with, one per start.
    QStringList calls() const {
        return QString::fromUtf8(readAll(m_dir.filePath("calls"))).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};
