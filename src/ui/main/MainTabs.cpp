/*
 * A QTabWidget with its tab bar hidden, whose pages are chosen by a row of checkable dot buttons
 * or by CycleMainTab. BuildDots ties dots and pages together in both directions: a clicked dot
 * sets the current index, and a page change checks the matching dot and renames the widget for
 * accessibility after that page. It reads count() when called, so pages must be added first.
 */
#include "ui/main/MainTabs.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QTabBar>
#include <QToolButton>

TMainTabs::TMainTabs(QWidget* parent) : QTabWidget(parent) {
    setObjectName(QStringLiteral("TabMain"));
    tabBar()->hide();
    setDocumentMode(true);
    // The tab bar is hidden: Tab goes from the drawer straight into the page shown.
    setFocusPolicy(Qt::NoFocus);
    tabBar()->setFocusPolicy(Qt::NoFocus);
}

QLayout* TMainTabs::BuildDots(QWidget* parent) {
    auto* dots = new QHBoxLayout();
    dots->addStretch(1);
    auto* dotGroup = new QButtonGroup(parent);
    for (int i = 0; i < count(); ++i) {
        auto* dot = new QToolButton(parent);
        dot->setCheckable(true);
        dot->setAutoRaise(true);
        dot->setText(QStringLiteral("\u25CF"));
        dot->setToolTip(tabText(i));
        dot->setAccessibleName(tabText(i));
        dot->setFocusPolicy(Qt::NoFocus);
        dotGroup->addButton(dot, i);
        dots->addWidget(dot);
    }
    dots->addStretch(1);
    // button(0) is used without a check, so at least one page must exist when BuildDots runs.
    dotGroup->button(0)->setChecked(true);
    connect(dotGroup, &QButtonGroup::idClicked, this, &QTabWidget::setCurrentIndex);
    connect(this, &QTabWidget::currentChanged, dotGroup, [this, dotGroup](int i) {
        if (QAbstractButton* b = dotGroup->button(i))
            b->setChecked(true);
        setAccessibleName(tabText(i));
    });
    for (int i = 0; i < count(); ++i)
        widget(i)->setAccessibleName(tabText(i));
    setAccessibleName(tabText(currentIndex()));
    return dots;
}

void TMainTabs::CycleMainTab(int delta) {
    // Adding 3 keeps the sum non-negative for deltas down to -3. From page 0 with delta -1: (-1 +
    // 0 + 3) % 3 = 2, the last page. The modulus assumes exactly three pages.
    setCurrentIndex((delta + currentIndex() + 3) % 3);
}
