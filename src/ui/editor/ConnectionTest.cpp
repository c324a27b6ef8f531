// The editor's connection test: a login with the account as typed, on a thread of its own.
#include "ui/editor/ConnectionTest.h"

#include "imap/IMAPLogin.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "ui/common/HandOver.h"
#include "ui/common/StatusWidgets.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

namespace {

// Raised on the GUI thread before a worker starts and lowered by the worker as its last step. It
// therefore counts a worker until its lambda returns, including time spent waiting in a hand-over.
std::atomic<int> gRunningTestWorkers{0};

struct TTestOutcome {
    bool Success;
    QString Message;
};

// On the worker: the login with the account as typed. Nothing when the test was stopped.
std::optional<TTestOutcome> RunTest(const TConnectionTestRun& run) {
    QThread* thread = QThread::currentThread();
    // A stop (the run's flag) and an interruption request on the thread both count. They are
    // checked before and after the blocking login.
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

TConnectionTest::TConnectionTest(QWidget* dialog) : QObject(dialog), FDialog(dialog) {}

void TConnectionTest::BuildIndicator() {
    AniIndicator1 = new TBusyIndicator(FDialog);
    AniIndicator1->setAutoFillBackground(true);
    AniIndicator1->setAccessibleName(QStringLiteral("Connection test in progress"));
    btnStopTest = new QPushButton(QStringLiteral("stop"), AniIndicator1);
    auto* ring = new QVBoxLayout(AniIndicator1);
    ring->setContentsMargins(20, 20, 20, 20);
    ring->addWidget(btnStopTest, 0, Qt::AlignCenter);
    AniIndicator1->setObjectName(QStringLiteral("AniIndicator1"));
    btnStopTest->setObjectName(QStringLiteral("btnStopTest"));
    HideIndicator();
    connect(btnStopTest, &QPushButton::clicked, this, &TConnectionTest::StopTest);
}

void TConnectionTest::PlaceIndicator() {
    // The ring is square, at least 110 pixels. Centring uses integer halves: a 400 by 300 dialog
    // with side 110 puts it at (145, 95).
    const int side = std::max(110, AniIndicator1->minimumSizeHint().width());
    AniIndicator1->setFixedSize(side, side);
    AniIndicator1->move((FDialog->width() - side) / 2, (FDialog->height() - side) / 2);
}

void TConnectionTest::HideIndicator() {
    AniIndicator1->hide();
    btnStopTest->hide();
    // Disabled as well as hidden; only BeginTestUI enables it again.
    btnStopTest->setEnabled(false);
}

// The call goes through the application object, which outlives the dialog; a result of a test that is no
// longer the dialog's current one is dropped there.
void TConnectionTest::ReportTestResult(const std::shared_ptr<TConnectionTestRun>& run, bool success,
                                       const QString& msg) {
    // Written before the blocking hand-over and read by the GUI-side lambda while the worker
    // waits, so the two threads never touch these at once.
    run->FQueuedTestSuccess = success;
    run->FQueuedTestMsg = msg;
    HandOverAndWait(QCoreApplication::instance(), [run] {
        TConnectionTest* owner = run->Owner.data();
        // The owner is null once the TConnectionTest is gone. FTestRun differs once a stop cleared
        // it or a newer test replaced it. In either case the result is dropped.
        if (owner && owner->FTestRun == run)
            owner->FinishTest(run->FQueuedTestSuccess, run->FQueuedTestMsg);
    });
}

int TConnectionTest::RunningTestWorkers() {
    return gRunningTestWorkers.load();
}

void TConnectionTest::StartTest(const TMailAccount& account) {
    BeginTestUI();
    aTestMailbox = account;
    // A fresh run per test: a stopped worker keeps its old run, so its flags and result never mix
    // with the new test's.
    auto run = std::make_shared<TConnectionTestRun>();
    run->Mailbox = aTestMailbox;
    run->Owner = this;
    run->CancelRequested = false;
    FTestRun = run;

    ++gRunningTestWorkers;
    QThread* thread = QThread::create([run] {
        // A stopped test reports nothing. The count drops only after any report has been shown on
        // the GUI thread.
        if (const std::optional<TTestOutcome> outcome = RunTest(*run))
            ReportTestResult(run, outcome->Success, outcome->Message);
        --gRunningTestWorkers;
    });
    // The thread deletes itself when it finishes, and FTestThread, being a QPointer, then reads
    // null.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    FTestThread = thread;
    thread->start();
}

void TConnectionTest::BeginTestUI() {
    FTesting = true;
    FTestCancelRequested = false;
    AniIndicator1->raise();
    AniIndicator1->show();
    btnStopTest->show();
    btnStopTest->setEnabled(true);
    emit RunningChanged(true);
}

void TConnectionTest::FinishTest(bool Success, const QString& Msg) {
    Q_UNUSED(Success); // the text carries the outcome
    HideIndicator();
    emit RunningChanged(false);
    FTesting = false;
    FTestThread = nullptr;
    // Clearing FTestRun makes any later report from this run fail the check in ReportTestResult.
    FTestRun.reset();
    // After a stop FTestCancelRequested is set, so no Finished is emitted, and the cancellation
    // text is not shown either.
    if (!FTestCancelRequested)
        emit Finished(Msg);
}

void TConnectionTest::StopTest() {
    // A second stop, or one arriving after the result was shown, does nothing.
    if (!FTesting)
        return;
    LogMessage(QStringLiteral("Test stop requested..."));
    FTestCancelRequested = true;
    // The worker sees only the run's atomic flag; FTestCancelRequested serves the GUI side.
    if (FTestRun)
        FTestRun->CancelRequested = true;
    // The login in progress is not interrupted; the worker ends without a report once it returns.
    if (FTestThread && !FTestThread->isFinished())
        FTestThread->requestInterruption();
    FinishTest(false, QStringLiteral("Test cancelled by user"));
}
