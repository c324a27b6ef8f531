#pragma once

#include "model/MailAccountClass.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>

class QPushButton;
class QThread;
class QWidget;
class TBusyIndicator;

// What one connection test shares with its worker. The worker holds this, never the dialog: the dialog may
// be gone (program end) while a stopped worker still waits for its server.
struct TConnectionTestRun {
    TMailAccount Mailbox;                  // the controls as they were when the test started
    QPointer<class TConnectionTest> Owner; // read on the GUI thread only
    std::atomic<bool> CancelRequested;     // set by a stop; the worker then ends without reporting
    bool FQueuedTestSuccess = false;       // written by the worker just before its blocking hand-over
    QString FQueuedTestMsg;
};

// The editor's connection test: a login with the account as typed on a thread of its own, the turning ring
// with its stop button over the dialog while it runs, and its result. GUI-thread state; the worker sees only
// its TConnectionTestRun.
class TConnectionTest : public QObject {
    Q_OBJECT
public:
    explicit TConnectionTest(QWidget* dialog);

    // The ring in the middle of the dialog, over the fields, its "stop" button inside.
    void BuildIndicator();
    // Keeps the ring in the middle of the dialog.
    void PlaceIndicator();
    void HideIndicator();

    bool Testing() const { return FTesting; }
    void StartTest(const TMailAccount& account);
    void StopTest();
    // Test workers that have not ended yet, stopped ones included (the program end waits for none).
    static int RunningTestWorkers();

signals:
    // A test began or ended: the dialog's buttons wait meanwhile.
    void RunningChanged(bool running);
    // The outcome of a test that was not stopped, to be shown.
    void Finished(const QString& Msg);

private:
    // Tests reach the state that no control shows through it.
    friend class EditorProbe;

    void BeginTestUI();
    // GUI thread only; a worker reaches it through ReportTestResult.
    void FinishTest(bool Success, const QString& Msg);
    // On a worker: hands a test's result to the GUI thread and waits until it has been shown there.
    static void ReportTestResult(const std::shared_ptr<TConnectionTestRun>& run, bool success,
                                 const QString& msg);

    QWidget* FDialog;
    TBusyIndicator* AniIndicator1 = nullptr;
    QPushButton* btnStopTest = nullptr;
    TMailAccount aTestMailbox;
    bool FTesting = false;
    bool FTestCancelRequested = false;
    QPointer<QThread> FTestThread; // not owning: the thread frees itself
    std::shared_ptr<TConnectionTestRun> FTestRun;
};
