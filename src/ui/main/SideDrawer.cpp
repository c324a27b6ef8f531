/*
 * Builds the drawer's column of tool buttons and switches it between a narrow icon strip and a
 * wide menu with captions. Each button except the menu button is wired straight to a signal. The
 * menu button toggles FDrawerOpen through SetDrawerOpen, which restyles every child tool button
 * and fixes the frame's width. The menu button starts with an empty icon and gets one only through
 * UpdateDrawerIcon, which paints it from a palette.
 */
#include "ui/main/SideDrawer.h"

#include "ui/common/Contrast.h"

#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Widths in pixels: closed, the strip holds only the icons; open, it is at least this wide.
constexpr int kDrawerClosedWidth = 40;
constexpr int kDrawerOpenWidth = 210;

// Three lines on a 24-unit square, in a grey that reads on the palette's buttons.
QIcon hamburgerIcon(const QPalette& palette) {
    // When ReadableShade gives no valid colour, the palette's button text colour is used instead.
    const QColor grey = ReadableShade(QColor(0x5A, 0x5A, 0x5A), palette.color(QPalette::Button));
    return PaintedIcon(grey.isValid() ? grey : palette.color(QPalette::ButtonText),
                       [](QPainter& painter, const QColor& colour) {
                           // The drawing is done in 24 units and scaled down by 24. Each line runs
                           // from x 4 to x 20, at y 6, 12 and 18, which is a quarter, half and
                           // three quarters of the way down.
                           painter.scale(1 / 24.0, 1 / 24.0);
                           painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
                           for (int y : {6, 12, 18})
                               painter.drawLine(QPointF(4, y), QPointF(20, y));
                       });
}

// Every button starts as an icon only, matching the closed drawer, until SetDrawerOpen restyles
// it.
QToolButton* drawerButton(QWidget* parent, const char* name, const QString& caption, const QString& hint,
                          const QIcon& icon) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setToolTip(hint);
    b->setIcon(icon);
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Expanding width lets each button span the drawer once it is opened.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Shown as an icon only while the drawer is closed: its caption is its name all the same.
    b->setAccessibleName(caption.trimmed());
    return b;
}

} // namespace

TSideDrawer::TSideDrawer(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("MultiView1"));
    setFrameShape(QFrame::StyledPanel);
    QStyle* st = style();
    auto* drawer = new QVBoxLayout(this);
    drawer->setContentsMargins(2, 4, 2, 4);
    drawer->setSpacing(2);
    // The menu button is created with no icon; UpdateDrawerIcon paints it.
    btnHamburger = drawerButton(this, "btnHamburger", QStringLiteral("  Mailboxes monitor"),
                                QStringLiteral("Show menu"), QIcon());
    auto* btnDrwMailboxes =
        drawerButton(this, "btnDrwMailboxes", QStringLiteral("  Mailboxes"), QStringLiteral("Mailboxes"),
                     st->standardIcon(QStyle::SP_FileDialogDetailedView));
    auto* btnDrwSettings =
        drawerButton(this, "btnDrwSettings", QStringLiteral(" Settings"), QStringLiteral("Settings"),
                     st->standardIcon(QStyle::SP_FileDialogContentsView));
    auto* btnDrwInfo = drawerButton(this, "btnDrwInfo", QStringLiteral(" Info"), QStringLiteral("Log"),
                                    st->standardIcon(QStyle::SP_MessageBoxInformation));
    btnRefresh = drawerButton(this, "btnRefresh", QStringLiteral(" Refresh mailboxes"),
                              QStringLiteral("Recheck"), st->standardIcon(QStyle::SP_BrowserReload));
    auto* btnDrwAdd = drawerButton(this, "btnDrwAdd", QStringLiteral(" Add"), QStringLiteral("Add"),
                                   st->standardIcon(QStyle::SP_FileDialogNewFolder));
    auto* btnDrwDelete = drawerButton(this, "btnDrwDelete", QStringLiteral(" Delete"),
                                      QStringLiteral("Remove"), st->standardIcon(QStyle::SP_TrashIcon));
    auto* btnDrwEdit = drawerButton(this, "btnDrwEdit", QStringLiteral(" Edit"), QStringLiteral("Edit"),
                                    st->standardIcon(QStyle::SP_FileDialogInfoView));
    auto* btnDrwHistory =
        drawerButton(this, "btnDrwHistory", QStringLiteral(" History"), QStringLiteral("History (Ctrl+H)"),
                     st->standardIcon(QStyle::SP_FileDialogListView));
    auto* btnExit = drawerButton(this, "btnExit", QStringLiteral(" Quit"), QStringLiteral("Quit app"),
                                 st->standardIcon(QStyle::SP_DialogCloseButton));
    // The order of this list is the top-to-bottom order of the buttons.
    for (QToolButton* b : {btnHamburger, btnDrwMailboxes, btnDrwSettings, btnDrwInfo, btnRefresh, btnDrwAdd,
                           btnDrwDelete, btnDrwEdit, btnDrwHistory, btnExit})
        drawer->addWidget(b);
    // The stretch keeps the buttons packed at the top.
    drawer->addStretch(1);

    connect(btnHamburger, &QToolButton::clicked, this, &TSideDrawer::btnHamburgerClick);
    connect(btnDrwMailboxes, &QToolButton::clicked, this, &TSideDrawer::MailboxesClicked);
    connect(btnDrwSettings, &QToolButton::clicked, this, &TSideDrawer::SettingsClicked);
    connect(btnDrwInfo, &QToolButton::clicked, this, &TSideDrawer::InfoClicked);
    connect(btnRefresh, &QToolButton::clicked, this, &TSideDrawer::RefreshClicked);
    connect(btnDrwAdd, &QToolButton::clicked, this, &TSideDrawer::AddClicked);
    connect(btnDrwDelete, &QToolButton::clicked, this, &TSideDrawer::DeleteClicked);
    connect(btnDrwEdit, &QToolButton::clicked, this, &TSideDrawer::EditClicked);
    connect(btnDrwHistory, &QToolButton::clicked, this, &TSideDrawer::HistoryClicked);
    connect(btnExit, &QToolButton::clicked, this, &TSideDrawer::ExitClicked);
}

// findChildren reaches every tool button, so a button added later changes style with the rest.
// Width example: open with a size hint of 180 gives 210, open with 250 gives 250, and closed
// always gives 40.
void TSideDrawer::SetDrawerOpen(bool open) {
    FDrawerOpen = open;
    const auto style = open ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
    for (QToolButton* b : findChildren<QToolButton*>())
        b->setToolButtonStyle(style);
    // Open: the designed width, or more where a larger font needs it for the captions.
    setFixedWidth(open ? std::max(kDrawerOpenWidth, layout()->totalSizeHint().width()) : kDrawerClosedWidth);
}

void TSideDrawer::SetRefreshEnabled(bool enabled) {
    btnRefresh->setEnabled(enabled);
}

void TSideDrawer::UpdateDrawerIcon(const QPalette& palette) {
    btnHamburger->setIcon(hamburgerIcon(palette));
}

void TSideDrawer::btnHamburgerClick() {
    // The menu button's click toggles the drawer between open and closed.
    SetDrawerOpen(!FDrawerOpen);
}
