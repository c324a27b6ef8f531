#include "log/LogHelper.h"

#include "log/Qiv2Error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QStringEncoder>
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
#include <utility>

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
    QByteArray fileStamp; // "yyyy-mm-dd hh:nn:ss", UTF-8
    QString memoStamp;
};

const SecondStamps& stampsFor(qint64 second) {
    thread_local SecondStamps cache;
    if (cache.second != second) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(second);
        const QChar sep = timeSeparator();
        cache.fileStamp = local.toString(QStringLiteral("yyyy-MM-dd hh") + sep + "mm" + sep + "ss").toUtf8();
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

// " [TID:n] ", as each line of this thread has it.
const QByteArray& threadTag() {
    thread_local const QByteArray tag = " [TID:" + QByteArray::number(qulonglong(::gettid())) + "] ";
    return tag;
}

const char* levelName(TLogLevel level) {
    switch (level) {
    case TLogLevel::Debug:
        return "DEBUG";
    case TLogLevel::Info:
        return "INFO";
    case TLogLevel::Warn:
        return "WARN";
    case TLogLevel::Error:
        return "ERROR";
    case TLogLevel::Critical:
        return "CRITICAL";
    case TLogLevel::Success:
        return "SUCCESS";
    }
    return "INFO";
}

// The file line with its CR LF, in UTF-8, put together in one buffer: a load of many accounts logs a
// line each.
QByteArray fileLineBytes(const QString& message, TLogLevel level, const timespec& now) {
    const QByteArray& stamp = stampsFor(now.tv_sec).fileStamp;
    const QByteArray& tag = threadTag();
    const char* name = levelName(level);
    const qsizetype nameSize = qsizetype(std::strlen(name));
    const int ms = static_cast<int>(now.tv_nsec / 1000000);
    const char millis[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), ' ',
                           '['};
    QStringEncoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray line(stamp.size() + qsizetype(sizeof millis) + nameSize + 1 + tag.size() +
                        qsizetype(utf8.requiredSpace(message.size())) + 2,
                    Qt::Uninitialized);
    char* out = line.data();
    auto put = [&out](const char* text, qsizetype size) {
        std::memcpy(out, text, size_t(size));
        out += size;
    };
    put(stamp.constData(), stamp.size());
    put(millis, qsizetype(sizeof millis));
    put(name, nameSize);
    put("]", 1);
    put(tag.constData(), tag.size());
    out = utf8.appendToBuffer(out, message);
    put("\r\n", 2);
    line.truncate(out - line.constData());
    return line;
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
    return QString::fromLatin1(levelName(level));
}

QString BoolText(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

QString FormatLogLine(const QString& message, TLogLevel level) {
    return QString::fromUtf8(fileLineBytes(message, level, wallClock()).chopped(2));
}

QString FormatMemoLine(const QString& message) {
    const QString& stamp = stampsFor(wallClock().tv_sec).memoStamp;
    QString line;
    line.reserve(1 + stamp.size() + 4 + message.size());
    line += u'#';
    line += stamp;
    line += QLatin1String("# - ");
    line += message;
    return line;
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

// The log file this process appends to, kept open from line to line. qiv2 and qiv2-cli may log into the same
// file at once: each line goes out whole in one write() on an O_APPEND descriptor, so lines of two
// processes never tear or overwrite each other, and only a rotation takes the file's lock. The process that
// rotates makes the outgoing file read-only before it moves it away, under that lock: every other writer
// sees the changed mode in the status it reads for the size check anyway, and opens the file by its name
// again. A look at the name now and then catches a file moved or replaced by someone else.
struct TOpenLog {
    QString name;
    QByteArray path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    qint64 lookedAtNs = 0; // when the name was last compared with the open file
};

std::mutex gOpenLogLock;
TOpenLog gOpenLog;

constexpr mode_t kRetiredMode = S_IRUSR;
constexpr qint64 kLookAtNameEveryNs = 1000 * 1000 * 1000;

qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return qint64(ts.tv_sec) * 1000 * 1000 * 1000 + ts.tv_nsec;
}

void closeLog(TOpenLog& log) {
    if (log.fd >= 0)
        ::close(log.fd);
    log.fd = -1;
}

// The current file by its name, created owner-only when missing; false (errno set) when it cannot be.
bool openLog(TOpenLog& log) {
    const int fd = ::open(log.path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    log.fd = fd;
    log.dev = st.st_dev;
    log.ino = st.st_ino;
    log.mode = st.st_mode & 07777;
    log.lookedAtNs = monotonicNs();
    return true;
}

// Whether the open file is no longer the current one: removed, rotated by another process, or (seen at
// the look now and then) moved or replaced.
bool leftBehind(TOpenLog& log, const struct stat& opened) {
    if (opened.st_nlink == 0 || (opened.st_mode & 07777) != log.mode)
        return true;
    const qint64 now = monotonicNs();
    if (now - log.lookedAtNs < kLookAtNameEveryNs)
        return false;
    log.lookedAtNs = now;
    struct stat named;
    return ::stat(log.path.constData(), &named) != 0 || named.st_ino != log.ino || named.st_dev != log.dev;
}

// Rotates when the open file is still the current one and the line still does not fit; another process may
// have done it while this one waited for the lock. Closes the file either way.
void rotateOpenLog(TOpenLog& log, const QString& path, qint64 lineBytes) {
    while (::flock(log.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            closeLog(log);
            throwErrno(QStringLiteral("Cannot lock"), path);
        }
    }
    struct stat named;
    struct stat opened;
    const bool current = ::stat(log.path.constData(), &named) == 0 && named.st_ino == log.ino &&
                         named.st_dev == log.dev && ::fstat(log.fd, &opened) == 0 &&
                         (opened.st_mode & 07777) == log.mode;
    if (current && static_cast<std::int64_t>(opened.st_size) + lineBytes > kMaxLogFileSize) {
        if (::fchmod(log.fd, kRetiredMode) != 0) {
            closeLog(log);
            throwErrno(QStringLiteral("Cannot rotate"), path);
        }
        try {
            RotateLogFiles(path);
        } catch (...) {
            // Still the current file: writable again, or no one could open it any more.
            if (::stat(log.path.constData(), &named) == 0 && named.st_ino == log.ino)
                ::fchmod(log.fd, log.mode);
            closeLog(log);
            throw;
        }
    }
    closeLog(log); // and with it the lock
}

// The longest run of whole lines of bytes from offset on that takes at most room bytes; at least the first
// line when mustTakeOne (an empty file takes a line longer than the limit rather than none).
qsizetype wholeLinesWithin(const QByteArray& bytes, qsizetype offset, std::int64_t room, bool mustTakeOne) {
    const qsizetype rest = bytes.size() - offset;
    if (rest <= room)
        return rest;
    qsizetype take = 0;
    for (qsizetype end = bytes.indexOf('\n', offset); end >= 0; end = bytes.indexOf('\n', end + 1)) {
        const qsizetype size = end + 1 - offset;
        if (size > room)
            return take == 0 && mustTakeOne ? size : take;
        take = size;
    }
    return take;
}

// One or more lines, each ending in CR LF, appended whole to the log file at path: in one write while they
// fit, the rotations of a long run falling between lines.
void appendLogBytes(const QString& path, const QByteArray& bytes) {
    std::lock_guard guard(gOpenLogLock);
    TOpenLog& log = gOpenLog;
    if (log.name != path) {
        closeLog(log);
        log.name = path;
        log.path = nativePath(path);
    }
    // Each round ends in a write or in a step that the next round cannot take again (an open, a rotation);
    // the bound only keeps a file system gone wrong from holding the caller.
    qsizetype done = 0;
    for (int round = 0; done < bytes.size() && round < 100; ++round) {
        if (log.fd < 0 && !openLog(log))
            throwErrno(QStringLiteral("Cannot open"), path);
        struct stat opened;
        if (::fstat(log.fd, &opened) != 0) {
            closeLog(log);
            throwErrno(QStringLiteral("Cannot read the size of"), path);
        }
        if (leftBehind(log, opened)) {
            closeLog(log);
            continue;
        }
        // An empty file is never rotated: it would become an empty generation.
        const std::int64_t size = static_cast<std::int64_t>(opened.st_size);
        const qsizetype piece = wholeLinesWithin(bytes, done, kMaxLogFileSize - size, size == 0);
        if (piece == 0) {
            rotateOpenLog(log, path, wholeLinesWithin(bytes, done, 0, true));
            continue;
        }
        const char* data = bytes.constData() + done;
        ssize_t written;
        do
            written = ::write(log.fd, data, static_cast<size_t>(piece));
        while (written < 0 && errno == EINTR);
        if (written != piece) {
            // A full disk: what part of the piece went out is taken back, so the file keeps whole lines,
            // unless another process has appended after it since.
            const int err = written < 0 ? errno : ENOSPC;
            if (written > 0) {
                const off_t end = ::lseek(log.fd, 0, SEEK_CUR);
                struct stat now;
                if (end >= written && ::fstat(log.fd, &now) == 0 && now.st_size == end) {
                    const bool trimmed = ::ftruncate(log.fd, end - written) == 0;
                    Q_UNUSED(trimmed); // the caller hears about the failed write either way
                }
            }
            errno = err;
            throwErrno(QStringLiteral("Cannot write"), path);
        }
        // Held up between the size check and the write while other processes rotated the file out of
        // existence: the lines went with it, so they are written again.
        struct stat after;
        if (::fstat(log.fd, &after) == 0 && after.st_nlink == 0) {
            closeLog(log);
            continue;
        }
        done += piece;
        round = -1; // progress: the bound counts rounds without one
    }
    if (done < bytes.size())
        throw TQiv2Error("Cannot write " + path + ": it keeps changing");
}

} // namespace

void AppendLogLine(const QString& path, const QString& line) {
    appendLogBytes(path, (line + QStringLiteral("\r\n")).toUtf8());
}

void DisableLogging() {
    gLoggingOff.store(true);
}

namespace {

// The text that stands for an empty message, and the level it then has.
QString textToLog(const QString& message, TLogLevel& level) {
    if (!message.isEmpty())
        return message;
    level = TLogLevel::Error;
    return QStringLiteral("ERROR: no message to log");
}

void writeFileLines(const QByteArray& lines) {
    std::lock_guard lock(LogLock);
    if (gLogFilePath.isEmpty())
        return;
    try {
        appendLogBytes(gLogFilePath, lines);
    } catch (...) {
        // A log line that cannot be written is dropped; logging never fails its caller.
    }
}

} // namespace

void LogMessage(const QString& message, TLogLevel level) {
    if (gLoggingOff.load())
        return;
    const QString text = textToLog(message, level);
    if (!gInitialised.load())
        InitLogging();
    writeFileLines(fileLineBytes(text, level, wallClock()));
    AddToMemo(FormatMemoLine(text));
}

TLogBatch::~TLogBatch() {
    Flush();
}

void TLogBatch::Add(const QString& message, TLogLevel level) {
    if (gLoggingOff.load())
        return;
    const QString text = textToLog(message, level);
    if (!gInitialised.load())
        InitLogging();
    FFileLines += fileLineBytes(text, level, wallClock());
    FMemoLines.append(FormatMemoLine(text));
}

void TLogBatch::Flush() {
    if (FMemoLines.isEmpty())
        return;
    writeFileLines(FFileLines);
    FFileLines.clear();
    const QStringList lines = std::exchange(FMemoLines, {});
    for (const QString& line : lines)
        AddToMemo(line);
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
