#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

enum class TLogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Critical = 4, Success = 5 };

// Where memo-format lines go on screen. The desktop window registers one; the core knows no widgets.
// All three members are called on the GUI thread only.
class ILogMemoSink {
public:
    virtual ~ILogMemoSink() = default;
    // The window exists, is not being destroyed and has its log memo.
    virtual bool MemoAvailable() const = 0;
    virtual bool ShowLogTicked() const = 0;
    virtual void AppendMemoLine(const QString& line) = 0;
};

// Registers (or, with nullptr, removes) the on-screen sink. GUI thread only.
void SetLogMemoSink(ILogMemoSink* sink);

void InitLogging();
// Nothing is logged from here on, neither to the file nor kept in memory: for runs of millions of inputs
// (fuzzing), whose lines would only fill the disk and the memory.
void DisableLogging();
void LogMessage(const QString& message, TLogLevel level = TLogLevel::Info);

// Lines of one loop logged together, for loops that log a line per item (a load of 10 000 accounts): each
// keeps its own time and level, and they reach the file in as few appends as its rotation allows, the
// memo and the in-memory lines at the same moment, when the batch is flushed or ends.
class TLogBatch {
public:
    TLogBatch() = default;
    TLogBatch(const TLogBatch&) = delete;
    TLogBatch& operator=(const TLogBatch&) = delete;
    ~TLogBatch();
    void Add(const QString& message, TLogLevel level = TLogLevel::Info);
    void Flush();

private:
    QByteArray FFileLines;
    QStringList FMemoLines;
};
void AddToMemo(const QString& line);
QString GetLogText();

QString LogLevelName(TLogLevel level);
// "True" or "False", as log lines write a boolean.
QString BoolText(bool value);
QString FormatLogLine(const QString& message, TLogLevel level);
QString FormatMemoLine(const QString& message);
// Rotates first when the line would take an existing file past kMaxLogFileSize, then appends line + CR LF.
// Safe between processes (a lock on the file). Throws TQiv2Error on failure; a line that does not fit on
// the disk is left out whole.
void AppendLogLine(const QString& path, const QString& line);
void RotateLogFiles(const QString& path);

QString GetExeFileName();
// Documents/qiv2, created owner-only when missing; empty when it cannot be found or created.
QString GetDataFolder();
// Why there is no data folder, in one line that names it; empty when GetDataFolder() has one. The
// programs refuse to start on it.
QString DataFolderProblem();
// A file in the data folder; empty when there is no data folder, so nothing lands in the root folder.
QString GetDataFilePath(const QString& name);
QString GetAccountsFilePath();
QString GetLogFilePath();

inline constexpr std::int64_t kMaxLogFileSize = 65536;
