#pragma once

#include "platform/Autostart.h"

// The XDG autostart entry: "<folder>/<name>.desktop", folder ~/.config/autostart (XDG_CONFIG_HOME
// honoured) unless one is given. The file is written whole (QSaveFile), 0644, and only when its content
// or mode differs from what it should be; a link in its place is replaced by a file of our own.
class TXdgAutostart : public IAutostartEntry {
public:
    explicit TXdgAutostart(QString folder = QString());
    void Sync(const QString& name, const QString& executable, bool enabled) override;

    QString Folder() const;
    // The whole desktop entry that starts executable.
    static QByteArray DesktopEntry(const QString& executable);
    // An Exec= value that runs exactly this program path: quoted, with the characters the desktop entry
    // format reserves escaped, so no path can add arguments, field codes or shell syntax.
    static QString ExecValue(const QString& executable);

private:
    QString FFolder;
};
