#pragma once

#include <QString>
#include <memory>

// What one check found; the log lines have been written.
struct TUpdateCheckOutcome {
    enum Kind { Failed, UpToDate, UpdateAvailable };
    Kind Result = Failed;
    QString SiteVer;
    QString Failure; // the WARN line, when Failed
};

// Logs the start, asks the update server and compares (the same lines for the window and qiv2-cli).
// installedVersion is normalized already.
TUpdateCheckOutcome CheckForUpdate(const QString& installedVersion);

// The three dialogs of a check, on the application's thread; each returns when the user has closed it.
class IUpdateDialogs {
public:
    virtual ~IUpdateDialogs() = default;
    virtual void ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) = 0;
    virtual void ShowUpToDate(const QString& siteVer, const QString& installedVersion) = 0;
    virtual void ShowUpdateCheckFailed() = 0;
};

// A check's way to the dialogs, shared by their owner and every check. Each dialog is a blocking hand-over
// to the application's thread. Once the owner has closed the channel (on that thread), dialogs are dropped:
// a check that outlives its window ends on its own.
class UpdateDialogChannel {
public:
    explicit UpdateDialogChannel(IUpdateDialogs* dialogs) : m_dialogs(dialogs) {}
    UpdateDialogChannel(const UpdateDialogChannel&) = delete;
    UpdateDialogChannel& operator=(const UpdateDialogChannel&) = delete;

    // Any thread.
    void showUpdateAvailable(const QString& siteVer, const QString& installedVersion);
    void showUpToDate(const QString& siteVer, const QString& installedVersion);
    void showUpdateCheckFailed();
    // The application's thread.
    void close() { m_closed = true; }

private:
    template <typename Show> void deliver(Show show);

    IUpdateDialogs* const m_dialogs;
    bool m_closed = false; // only read and written on the application's thread
};

// Starts one check on a thread of its own and returns at once; the thread ends by itself. A manual check
// always asks and shows every outcome; an automatic one runs only when AutomaticCheckDue and shows only an
// available update. No [Update] Host: nothing happens. Called on the application's thread.
void RunUpdateCheck(const QString& installedVersion, bool manualCheck,
                    std::shared_ptr<UpdateDialogChannel> dialogs);

// Checks under way (application's thread).
int RunningUpdateChecks();
// Asks every check to stop and waits, serving the application's events, until they have ended or
// waitMs has passed. Close the dialog channels first, or a check may still show its dialog.
void StopUpdateChecks(int waitMs);
