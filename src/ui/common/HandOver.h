#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <utility>

// A worker thread hands a value to an object of the GUI thread and waits until it has been taken: the
// worker's next step may depend on it, and the value's storage must stay the worker's until then. On the
// object's own thread the call runs at once. The context must outlive the wait (the application object
// does, where a window may close meanwhile).
template <typename Call> void HandOverAndWait(QObject* context, Call&& call) {
    if (QThread::currentThread() == context->thread())
        std::forward<Call>(call)();
    else
        QMetaObject::invokeMethod(context, std::forward<Call>(call), Qt::BlockingQueuedConnection);
}

// Serves the calling thread's events, user input excepted, until worker has finished or ms milliseconds
// have passed: a worker blocked in a hand-over reaches its end only while its hand-overs are served.
// Returns whether the worker has finished.
inline bool ServeEventsUntilFinished(QThread* worker, int ms) {
    if (!worker->isFinished()) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
        if (!worker->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return worker->isFinished();
}
