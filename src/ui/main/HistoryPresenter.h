#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <memory>

class QThread;
class QWidget;
class THistoryStore;
class THistoryWindow;

// The history of readings as the main window shows it: the row's tooltip, one history window at a time, and
// the thinning of old readings in the background. GUI thread, but for the thinning's own thread.
class THistoryPresenter : public QObject {
public:
    // window: the history window's parent.
    explicit THistoryPresenter(QWidget& window);
    ~THistoryPresenter() override;

    // The GUI thread's connection to the readings, opened at first use (the worker has its own).
    THistoryStore& Store();
    QStringList RowToolTip(int row);
    void ShowHistoryWindow(int row);
    // At start and after each refresh; the store itself keeps it to once a day.
    void StartHistoryRetention();
    // The window is going: the thinning ends after the write under way, and the history window goes.
    void Close();

private:
    void StopHistoryRetention();

    QWidget& FWindow;
    std::unique_ptr<THistoryStore> FHistory;
    QPointer<THistoryWindow> FHistoryWindow;
    QThread* FRetentionThread = nullptr;
    std::atomic<bool> FStopRetention = false;
};
