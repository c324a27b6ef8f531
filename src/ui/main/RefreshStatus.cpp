/*
 * Builds the status bar's widgets once, then changes their text and visibility as a refresh moves
 * through its stages: ShowRunning at the start, ShowProgress for each account, ShowStopping on a
 * stop request and ShowEnded at the end. The run methods leave the note at the right alone, and
 * the note methods touch nothing else. A click on the stop button is only passed on as
 * StopClicked.
 */
#include "ui/main/RefreshStatus.h"

#include "ui/common/StatusWidgets.h"

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

// Every widget is a child of the bar. The progress text gets stretch 1 and so takes the spare
// width; the note, as a permanent widget, stays at the right.
TRefreshStatus::TRefreshStatus(QStatusBar* bar) : QObject(bar) {
    lblStatus = new TStatusText(QStringLiteral("Ready"), bar);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    AniIndicator1 = new TBusyIndicator(bar);
    AniIndicator1->setObjectName(QStringLiteral("AniIndicator1"));
    AniIndicator1->setAccessibleName(QStringLiteral("Refresh in progress"));
    // The indicator and the stop button stay hidden until ShowRunning.
    AniIndicator1->hide();
    btnStopUpdate = new QPushButton(QStringLiteral("stop"), bar);
    btnStopUpdate->setObjectName(QStringLiteral("btnStopUpdate"));
    btnStopUpdate->hide();
    lblStatusLog = new QLabel(bar);
    lblStatusLog->setObjectName(QStringLiteral("lblStatusLog"));
    bar->addWidget(lblStatus, 1);
    bar->addWidget(AniIndicator1);
    bar->addWidget(btnStopUpdate);
    bar->addPermanentWidget(lblStatusLog);
    connect(btnStopUpdate, &QPushButton::clicked, this, &TRefreshStatus::StopClicked);
}

void TRefreshStatus::ShowRunning() {
    AniIndicator1->setVisible(true);
    AniIndicator1->setEnabled(true);
    // ShowStopping changes the caption to "Stopping...", so each run sets it back to "stop".
    btnStopUpdate->setText(QStringLiteral("stop"));
    btnStopUpdate->setVisible(true);
    btnStopUpdate->setEnabled(true);
}

// Example: position 0, total 3 and host "mail" give "Updating (1/3) - mail".
void TRefreshStatus::ShowProgress(int position, int total, const QString& host) {
    lblStatus->setText("Updating (" + QString::number(position + 1) + "/" + QString::number(total) + ") - " +
                       host);
}

void TRefreshStatus::ShowStopping() {
    // The button stays visible but disabled until ShowEnded hides it, so no second stop is sent
    // while the run winds down.
    btnStopUpdate->setEnabled(false);
    btnStopUpdate->setText(QStringLiteral("Stopping..."));
    lblStatus->setText(QStringLiteral("Stopping update..."));
}

void TRefreshStatus::ShowEnded() {
    AniIndicator1->setEnabled(false);
    AniIndicator1->setVisible(false);
    btnStopUpdate->setVisible(false);
    btnStopUpdate->setEnabled(false);
    lblStatus->setText(QStringLiteral("Ready"));
}

QString TRefreshStatus::Note() const {
    return lblStatusLog->text();
}

void TRefreshStatus::ShowNote(const QString& text) {
    lblStatusLog->setText(text);
}

void TRefreshStatus::ClearNote() {
    lblStatusLog->clear();
}
