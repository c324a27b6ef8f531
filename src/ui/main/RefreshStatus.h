#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QPushButton;
class QStatusBar;
class TBusyIndicator;
class TStatusText;

// The window's status bar: a refresh's progress ("Ready" between runs), its turning indicator and stop
// button, and at the right a note that stays until it is cleared (a command refused during a run, a save
// that failed).
class TRefreshStatus : public QObject {
    Q_OBJECT
public:
    explicit TRefreshStatus(QStatusBar* bar);

    void ShowRunning();
    // position is zero-based.
    void ShowProgress(int position, int total, const QString& host);
    void ShowStopping();
    void ShowEnded();

    QString Note() const;
    void ShowNote(const QString& text);
    void ClearNote();

signals:
    void StopClicked();

private:
    TStatusText* lblStatus = nullptr;
    QLabel* lblStatusLog = nullptr;
    TBusyIndicator* AniIndicator1 = nullptr;
    QPushButton* btnStopUpdate = nullptr;
};
