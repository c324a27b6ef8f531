#include "log/LogHelper.h"

#include "log/Qiv2Error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::recursive_mutex LogLock;
QStringList LogLines;
QString gLogFilePath;
std::atomic<bool> gInitialised{false};
std::atomic<bool> gLoggingOff{false};
std::atomic<ILogMemoSink*> gMemoSink{nullptr};

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

bool fileExists(const QByteArray& path) {
    struct stat st;
    return ::stat(path.constData(), &st) == 0;
}

[[noreturn]] void throwErrno(const QString& what, const QString& path) {
    throw TQiv2Error(what + " " + path + ": " + QString::fromLocal8Bit(std::strerror(errno)));
}

// The locale's time separator, taken from its short time format ("HH:mm" gives ':').
QChar timeSeparator() {
    static const QChar sep = [] {
        const QString fmt = QLocale().timeFormat(QLocale::ShortFormat);
        qsizetype i = 0;
        while (i < fmt.size() && fmt.at(i) != 'h' && fmt.at(i) != 'H')
            ++i;
        while (i < fmt.size() && (fmt.at(i) == 'h' || fmt.at(i) == 'H'))
            ++i;
        const QChar c = i < fmt.size() ? fmt.at(i) : QChar(':');
        return c.isLetterOrNumber() || c.isSpace() ? QChar(':') : c;
    }();
    return sep;
}

// Short date plus long time, without the time-zone token ("t") that Qt's long time format carries.
QString memoTimestamp(const QDateTime& now) {
    static const QString format = [] {
        const QLocale loc;
        QString timeFmt = loc.timeFormat(QLocale::LongFormat);
        timeFmt.remove(QLatin1Char('t'));
        return loc.dateFormat(QLocale::ShortFormat) + ' ' + timeFmt.trimmed();
    }();
    return QLocale().toString(now, format);
}

// Formatting a date costs far more than writing the line, and both renderings change only once a
// second: each thread keeps the texts of the last second it saw.
struct SecondStamps {
    qint64 second = -1;
    QString fileStamp; // "yyyy-mm-dd hh:nn:ss"
    QString memoStamp;
};

const SecondStamps& stampsFor(qint64 second) {
    thread_local SecondStamps cache;
    if (cache.second != second) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(second);
        const QChar sep = timeSeparator();
        cache.fileStamp = local.toString(QStringLiteral("yyyy-MM-dd hh") + sep + "mm" + sep + "ss");
        cache.memoStamp = memoTimestamp(local);
        cache.second = second;
    }
    return cache;
}

timespec wallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

unsigned long osThreadId() {
    thread_local const unsigned long tid = static_cast<unsigned long>(::gettid());
    return tid;
}

} // namespace

void SetLogMemoSink(ILogMemoSink* sink) {
    gMemoSink.store(sink);
}

QString GetExeFileName() {
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).fileName();
}

namespace {

// The data folder, created owner-only when missing; empty with *problem set (one line naming the folder) when
// there is none. Never the root folder: without HOME, Qt would put the Documents folder there.
QString dataFolder(QString* problem) {
    auto fail = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return QString();
    };
    if (qEnvironmentVariableIsEmpty("HOME"))
        return fail(QStringLiteral("Cannot find the data folder qiv2: HOME is not set, so there is no "
                                   "Documents folder to keep it in."));
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        return fail(QStringLiteral("Cannot find the data folder qiv2: there is no Documents folder."));
    const QString folder = docs + "/qiv2";
    const QByteArray native = nativePath(folder);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(nativePath(docs).toStdString(), ec);
        // Owner-only: the folder holds the accounts file and the logs.
        if (!ec && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            ec = std::error_code(errno, std::generic_category());
        if (ec)
            return fail("Cannot create the data folder " + folder + ": " +
                        QString::fromLocal8Bit(ec.message()) + ".");
        if (::stat(native.constData(), &st) != 0)
            return fail("Cannot create the data folder " + folder + ".");
    }
    if (!S_ISDIR(st.st_mode))
        return fail("Cannot use the data folder " + folder + ": it is not a folder.");
    return folder;
}

} // namespace

QString GetDataFolder() {
    return dataFolder(nullptr);
}

QString DataFolderProblem() {
    QString problem;
    dataFolder(&problem);
    return problem;
}

QString GetDataFilePath(const QString& name) {
    const QString folder = GetDataFolder();
    return folder.isEmpty() ? QString() : folder + '/' + name;
}

QString GetAccountsFilePath() {
    return GetDataFilePath(QStringLiteral("mailboxes.qiv"));
}

QString GetLogFilePath() {
    return GetDataFilePath(QStringLiteral("qiv2.log"));
}

void InitLogging() {
    {
        std::lock_guard lock(LogLock);
        if (gInitialised.load())
            return;
        gLogFilePath = GetLogFilePath();
        if (!gLogFilePath.isEmpty())
            QDir().mkpath(QFileInfo(gLogFilePath).absolutePath());
        gInitialised.store(true);
    }
    LogMessage(QStringLiteral("Start logging..."), TLogLevel::Info);
}

QString LogLevelName(TLogLevel level) {
    switch (level) {
    case TLogLevel::Debug:
        return QStringLiteral("DEBUG");
    case TLogLevel::Info:
        return QStringLiteral("INFO");
    case TLogLevel::Warn:
        return QStringLiteral("WARN");
    case TLogLevel::Error:
        return QStringLiteral("ERROR");
    case TLogLevel::Critical:
        return QStringLiteral("CRITICAL");
    case TLogLevel::Success:
        return QStringLiteral("SUCCESS");
    }
    return QStringLiteral("INFO");
}

QString BoolText(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

QString FormatLogLine(const QString& message, TLogLevel level) {
    const timespec now = wallClock();
    const int ms = static_cast<int>(now.tv_nsec / 1000000);
    const char millis[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    return stampsFor(now.tv_sec).fileStamp + QLatin1String(millis, 4) + " [" + LogLevelName(level) +
           "] [TID:" + QString::number(osThreadId()) + "] " + message;
}

QString FormatMemoLine(const QString& message) {
    return "#" + stampsFor(wallClock().tv_sec).memoStamp + "# - " + message;
}

void RotateLogFiles(const QString& path) {
    for (int k = 3; k >= 1; --k) {
        const QByteArray source = nativePath(k == 1 ? path : path + "." + QString::number(k - 1));
        const QByteArray target = nativePath(path + "." + QString::number(k));
        if (fileExists(target) && ::unlink(target.constData()) != 0)
            throwErrno(QStringLiteral("Cannot delete"), QFile::decodeName(target));
        if (fileExists(source) && ::rename(source.constData(), target.constData()) != 0)
            throwErrno(QStringLiteral("Cannot rename"), QFile::decodeName(source));
    }
}

namespace {

// Closes a descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The current log file, opened for appending; *created when this call made it.
int openLogFile(const QByteArray& path, bool* created) {
    for (;;) {
        int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        *created = false;
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        *created = true;
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Another process made it in between: open that one.
    }
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

void AppendLogLine(const QString& path, const QString& line) {
    const QByteArray bytes = (line + QStringLiteral("\r\n")).toUtf8();
    const QByteArray native = nativePath(path);
    // qiv2 and qiv2-cli may log into the same file. An exclusive lock on the current file covers the size
    // check, the rotation and the write, so two processes never rotate the same file twice and no line
    // lands in a file after another process has decided to rotate it.
    for (;;) {
        bool created = false;
        const FileDescriptor file{openLogFile(native, &created)};
        if (file.fd < 0)
            throwErrno(QStringLiteral("Cannot open"), path);
        while (::flock(file.fd, LOCK_EX) != 0)
            if (errno != EINTR)
                throwErrno(QStringLiteral("Cannot lock"), path);
        struct stat opened;
        struct stat current;
        if (::fstat(file.fd, &opened) != 0)
            throwErrno(QStringLiteral("Cannot read the size of"), path);
        if (::stat(native.constData(), &current) != 0 || current.st_ino != opened.st_ino ||
            current.st_dev != opened.st_dev)
            continue; // rotated away while this call waited for the lock
        // Only a file that existed is rotated: a new one would become an empty generation.
        if (!created && static_cast<std::int64_t>(opened.st_size) + bytes.size() > kMaxLogFileSize) {
            RotateLogFiles(path);
            continue;
        }
        if (!writeAll(file.fd, bytes)) {
            // A full disk takes back what part of the line was written: the file keeps whole lines.
            const int err = errno;
            const bool trimmed = ::ftruncate(file.fd, opened.st_size) == 0;
            Q_UNUSED(trimmed); // the caller hears about the failed write either way
            errno = err;
            throwErrno(QStringLiteral("Cannot write"), path);
        }
        return;
    }
}

void DisableLogging() {
    gLoggingOff.store(true);
}

void LogMessage(const QString& message, TLogLevel level) {
    if (gLoggingOff.load())
        return;
    QString text = message;
    if (text.isEmpty()) {
        text = QStringLiteral("ERROR: no message to log");
        level = TLogLevel::Error;
    }
    if (!gInitialised.load())
        InitLogging();

    const QString fileLine = FormatLogLine(text, level);
    {
        std::lock_guard lock(LogLock);
        if (!gLogFilePath.isEmpty()) {
            try {
                AppendLogLine(gLogFilePath, fileLine);
            } catch (...) {
                // A log line that cannot be written is dropped; logging never fails its caller.
            }
        }
    }
    AddToMemo(FormatMemoLine(text));
}

void AddToMemo(const QString& line) {
    {
        std::lock_guard lock(LogLock);
        LogLines.append(line);
    }
    if (!gMemoSink.load() || !QCoreApplication::instance())
        return;
    if (!onGuiThread()) {
        // Never wait for the GUI from a worker; the window may be closing by the time this runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [line] {
                ILogMemoSink* sink = gMemoSink.load();
                if (sink && sink->MemoAvailable() && sink->ShowLogTicked())
                    sink->AppendMemoLine(line);
            },
            Qt::QueuedConnection);
        return;
    }
    ILogMemoSink* sink = gMemoSink.load();
    if (sink && sink->MemoAvailable() && sink->ShowLogTicked())
        sink->AppendMemoLine(line);
}

QString GetLogText() {
    std::lock_guard lock(LogLock);
    QString text;
    for (const QString& l : LogLines) {
        text += l;
        text += QStringLiteral("\r\n");
    }
    return text;
}
