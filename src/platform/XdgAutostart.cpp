#include "platform/XdgAutostart.h"

#include "log/Qiv2Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr QFileDevice::Permissions kEntryMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// Owner, group and other bits; QFileInfo adds the "user" bits, which are the caller's own view.
constexpr QFileDevice::Permissions kModeBits = QFileDevice::Permissions::fromInt(0x7077);

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TXdgAutostart::TXdgAutostart(QString folder) : FFolder(std::move(folder)) {}

QString TXdgAutostart::Folder() const {
    if (!FFolder.isEmpty())
        return FFolder;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config.isEmpty() ? QString() : config + "/autostart";
}

QString TXdgAutostart::ExecValue(const QString& executable) {
    // Inside a quoted argument ", `, $ and \ take a backslash; % starts a field code unless doubled.
    QString quoted;
    for (const QChar c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted = '"' + quoted + '"';
    // The value itself is a string of the key file format, with its own escapes.
    QString value;
    for (const QChar c : quoted) {
        if (c == '\\')
            value += QStringLiteral("\\\\");
        else if (c == '\n')
            value += QStringLiteral("\\n");
        else if (c == '\t')
            value += QStringLiteral("\\t");
        else if (c == '\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QByteArray TXdgAutostart::DesktopEntry(const QString& executable) {
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Qiv2\n"
                                        "Exec=%1\n"
                                        "Icon=qiv2\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(ExecValue(executable));
    return text.toUtf8();
}

void TXdgAutostart::Sync(const QString& name, const QString& executable, bool enabled) {
    const QString folder = Folder();
    if (folder.isEmpty())
        throw TQiv2Error(QStringLiteral("No configuration folder for autostart entries"));
    const QString path = folder + '/' + name + ".desktop";
    const QFileInfo info(path);
    if (!enabled) {
        if ((info.exists() || info.isSymLink()) && !QFile::remove(path))
            throw TQiv2Error("Cannot remove " + path);
        return;
    }
    if (executable.isEmpty())
        throw TQiv2Error(QStringLiteral("The program's own path is unknown"));
    const QByteArray entry = DesktopEntry(executable);
    if (info.isFile() && (info.permissions() & kModeBits) == kEntryMode && readAll(path) == entry)
        return;
    if (!QDir().mkpath(folder))
        throw TQiv2Error("Cannot create the folder " + folder);
    // QSaveFile writes through a link; the entry is ours to replace, not a file it points to (say the
    // installed launcher).
    if (info.isSymLink() && !QFile::remove(path))
        throw TQiv2Error("Cannot remove " + path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw TQiv2Error("Cannot write " + path + ": " + file.errorString());
    // write() may only fill a buffer, and commit() renames even when writing the buffer out failed (a full
    // disk): the old entry stays unless every byte is out.
    if (file.write(entry) != entry.size() || !file.flush()) {
        const QString error = file.errorString();
        file.cancelWriting();
        throw TQiv2Error("Cannot write " + path + ": " + error);
    }
    if (!file.setPermissions(kEntryMode))
        throw TQiv2Error("Cannot set the permissions of " + path + ": " + file.errorString());
    if (!file.commit())
        throw TQiv2Error("Cannot write " + path + ": " + file.errorString());
}
