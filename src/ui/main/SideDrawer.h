#pragma once

#include <QFrame>

class QToolButton;

// The side drawer (MultiView1): a column of command buttons, icons only while closed, with their captions
// while open. The menu button opens and closes it; every other button is a signal the window acts on.
class TSideDrawer : public QFrame {
    Q_OBJECT
public:
    explicit TSideDrawer(QWidget* parent);

    bool IsOpen() const { return FDrawerOpen; }
    void SetDrawerOpen(bool open);
    // Off while a refresh runs.
    void SetRefreshEnabled(bool enabled);
    // The menu icon in a grey that reads on this palette.
    void UpdateDrawerIcon(const QPalette& palette);

signals:
    void MailboxesClicked();
    void SettingsClicked();
    void InfoClicked();
    void RefreshClicked();
    void AddClicked();
    void DeleteClicked();
    void EditClicked();
    void HistoryClicked();
    void ExitClicked();

private:
    void btnHamburgerClick();

    QToolButton* btnHamburger = nullptr;
    QToolButton* btnRefresh = nullptr;
    bool FDrawerOpen = false;
};
