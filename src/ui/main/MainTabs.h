#pragma once

#include <QTabWidget>

class QLayout;

// The window's pages (TabMain): Mailboxes, Settings and Info, their tab bar hidden, shown as dots below
// them.
class TMainTabs : public QTabWidget {
    Q_OBJECT
public:
    explicit TMainTabs(QWidget* parent);

    // A dot for each page added so far, to go below the pages; parent holds the dots.
    QLayout* BuildDots(QWidget* parent);
    // The page delta places further on, round the three.
    void CycleMainTab(int delta);
};
