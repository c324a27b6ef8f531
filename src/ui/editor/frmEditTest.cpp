// The editor's connection test: a login with the account as typed, on a thread of its own.
#include "ui/editor/frmEdit.h"
#include "imap/IMAPLogin.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "ui/common/HandOver.h"
#include "ui/common/StatusWidgets.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QThread>
#include <optional>

namespace {

std::atomic<int> gRunningTestWorkers{0};

struct TTestOutcome {
    bool Success;
    QString Message;
};

// On the worker: the login with the account as typed. Nothing when the test was stopped.
std::optional<TTestOutcome> RunTest(const TConnectionTestRun& run) {
    QThread* thread = QThread::currentThread();
    auto stopped = [&] { return run.CancelRequested.load() || thread->isInterruptionRequested(); };
    try {
        if (stopped())
            return std::nullopt;
        const bool ok = IMAPLogin(run.Mailbox);
        if (stopped())
            return std::nullopt;
        const QString where = run.Mailbox.Host + ":" + QString::number(run.Mailbox.Port);
        if (ok) {
            const QString text = "Successful testing connection on " + where;
            LogMessage(text);
            return TTestOutcome{true, text};
        }
        const QString text = "ERROR testing connection on " + where;
        LogMessage(text, TLogLevel::Error);
        return TTestOutcome{false, text};
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Test exception: " + message, TLogLevel::Error);
        return TTestOutcome{false, "Test failed: " + message};
    }
}

} // namespace

// The call goes through the application object, which outlives the dialog; a result of a test that is no
// longer the dialog's current one is dropped there.
void TForm2::ReportTestResult(const std::shared_ptr<TConnectionTestRun>& run, bool success,
                              const QString& msg) {
    run->FQueuedTestSuccess = success;
    run->FQueuedTestMsg = msg;
    HandOverAndWait(QCoreApplication::instance(), [run] {
        TForm2* form = run->Form.data();
        if (form && form->FTestRun == run)
            form->FinishTest(run->FQueuedTestSuccess, run->FQueuedTestMsg);
    });
}

int TForm2::RunningTestWorkers() {
    return gRunningTestWorkers.load();
}

void TForm2::btnTestClick() {
    if (FTesting) {
        ShowMessage(QStringLiteral("Test already in progress. Please wait or press Stop."));
        return;
    }
    StartTest();
}

void TForm2::StartTest() {
    BeginTestUI();
    aTestMailbox = AccountFromControls();
    auto run = std::make_shared<TConnectionTestRun>();
    run->Mailbox = aTestMailbox;
    run->Form = this;
    run->CancelRequested = false;
    FTestRun = run;

    ++gRunningTestWorkers;
    QThread* thread = QThread::create([run] {
        if (const std::optional<TTestOutcome> outcome = RunTest(*run))
            ReportTestResult(run, outcome->Success, outcome->Message);
        --gRunningTestWorkers;
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    FTestThread = thread;
    thread->start();
}

void TForm2::BeginTestUI() {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &TForm2::BeginTestUI, Qt::QueuedConnection);
        return;
    }
    FTesting = true;
    FTestCancelRequested = false;
    AniIndicator1->raise();
    AniIndicator1->show();
    btnStopTest->show();
    btnStopTest->setEnabled(true);
    btnTest->setEnabled(false);
    btnOK->setEnabled(false);
    btnCancel->setEnabled(false);
}

// GUI thread only; a worker reaches it through ReportTestResult.
void TForm2::FinishTest(bool Success, const QString& Msg) {
    Q_UNUSED(Success); // the text carries the outcome
    AniIndicator1->hide();
    btnStopTest->hide();
    btnStopTest->setEnabled(false);
    btnTest->setEnabled(true);
    btnOK->setEnabled(true);
    btnCancel->setEnabled(true);
    FTesting = false;
    FTestThread = nullptr;
    FTestRun.reset();
    if (!FTestCancelRequested)
        ShowMessage(Msg);
}

void TForm2::StopTest() {
    if (!FTesting)
        return;
    LogMessage(QStringLiteral("Test stop requested..."));
    FTestCancelRequested = true;
    if (FTestRun)
        FTestRun->CancelRequested = true;
    // The login in progress is not interrupted; the worker ends without a report once it returns.
    if (FTestThread && !FTestThread->isFinished())
        FTestThread->requestInterruption();
    FinishTest(false, QStringLiteral("Test cancelled by user"));
}

void TForm2::btnStopTestClick() {
    StopTest();
}
