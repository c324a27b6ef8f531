#include "ui/main/Main.h"

#include "config/ProgramVersion.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "ui/main/Contrast.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// Resources of a static library are registered by hand.
static void InitQiv2Resources() {
    Q_INIT_RESOURCE(qiv2);
}

namespace {

constexpr int kDrawerClosedWidth = 40;
constexpr int kDrawerOpenWidth = 210;
// Stopped checks end within a few milliseconds; this only bounds a check stuck beyond reason.
constexpr int kUpdateCheckStopWaitMs = 10000;

// Controls carry their design names as object names, for tests and tools that look for them.
template <typename T> T* named(T* object, const char* name) {
    object->setObjectName(QLatin1String(name));
    return object;
}

// Three lines on a 24-unit square, in a grey that reads on the palette's buttons.
QIcon hamburgerIcon(const QPalette& palette) {
    const QColor grey = ReadableShade(QColor(0x5A, 0x5A, 0x5A), palette.color(QPalette::Button));
    return PaintedIcon(grey.isValid() ? grey : palette.color(QPalette::ButtonText),
                       [](QPainter& painter, const QColor& colour) {
                           painter.scale(1 / 24.0, 1 / 24.0);
                           painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
                           for (int y : {6, 12, 18})
                               painter.drawLine(QPointF(4, y), QPointF(20, y));
                       });
}

QToolButton* drawerButton(QWidget* parent, const char* name, const QString& caption, const QString& hint,
                          const QIcon& icon) {
    auto* b = named(new QToolButton(parent), name);
    b->setText(caption);
    b->setToolTip(hint);
    b->setIcon(icon);
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Shown as an icon only while the drawer is closed: its caption is its name all the same.
    b->setAccessibleName(caption.trimmed());
    return b;
}

} // namespace

TForm1::TForm1(TPlatformServices services, QWidget* parent)
    : QMainWindow(parent), FPlatform(std::move(services)) {
    InitQiv2Resources();
    BuildControls();
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::BuildControls() {
    setWindowTitle(QStringLiteral("Qiv2"));
    setWindowIcon(Qiv2Icon());
    resize(560, 420);
    QStyle* st = style();

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    MultiView1 = named(new QFrame(central), "MultiView1");
    MultiView1->setFrameShape(QFrame::StyledPanel);
    auto* drawer = new QVBoxLayout(MultiView1);
    drawer->setContentsMargins(2, 4, 2, 4);
    drawer->setSpacing(2);
    auto* btnHamburger = drawerButton(MultiView1, "btnHamburger", QStringLiteral("  Mailboxes monitor"),
                                      QStringLiteral("Show menu"), QIcon());
    auto* btnDrwMailboxes =
        drawerButton(MultiView1, "btnDrwMailboxes", QStringLiteral("  Mailboxes"),
                     QStringLiteral("Mailboxes"), st->standardIcon(QStyle::SP_FileDialogDetailedView));
    auto* btnDrwSettings =
        drawerButton(MultiView1, "btnDrwSettings", QStringLiteral(" Settings"), QStringLiteral("Settings"),
                     st->standardIcon(QStyle::SP_FileDialogContentsView));
    auto* btnDrwInfo = drawerButton(MultiView1, "btnDrwInfo", QStringLiteral(" Info"), QStringLiteral("Log"),
                                    st->standardIcon(QStyle::SP_MessageBoxInformation));
    btnRefresh = drawerButton(MultiView1, "btnRefresh", QStringLiteral(" Refresh mailboxes"),
                              QStringLiteral("Recheck"), st->standardIcon(QStyle::SP_BrowserReload));
    auto* btnDrwAdd = drawerButton(MultiView1, "btnDrwAdd", QStringLiteral(" Add"), QStringLiteral("Add"),
                                   st->standardIcon(QStyle::SP_FileDialogNewFolder));
    auto* btnDrwDelete = drawerButton(MultiView1, "btnDrwDelete", QStringLiteral(" Delete"),
                                      QStringLiteral("Remove"), st->standardIcon(QStyle::SP_TrashIcon));
    auto* btnDrwEdit = drawerButton(MultiView1, "btnDrwEdit", QStringLiteral(" Edit"), QStringLiteral("Edit"),
                                    st->standardIcon(QStyle::SP_FileDialogInfoView));
    auto* btnDrwHistory =
        drawerButton(MultiView1, "btnDrwHistory", QStringLiteral(" History"),
                     QStringLiteral("History (Ctrl+H)"), st->standardIcon(QStyle::SP_FileDialogListView));
    auto* btnExit = drawerButton(MultiView1, "btnExit", QStringLiteral(" Quit"), QStringLiteral("Quit app"),
                                 st->standardIcon(QStyle::SP_DialogCloseButton));
    for (QToolButton* b : {btnHamburger, btnDrwMailboxes, btnDrwSettings, btnDrwInfo, btnRefresh, btnDrwAdd,
                           btnDrwDelete, btnDrwEdit, btnDrwHistory, btnExit})
        drawer->addWidget(b);
    drawer->addStretch(1);
    row->addWidget(MultiView1);

    auto* pages = new QWidget(central);
    auto* pagesLayout = new QVBoxLayout(pages);
    pagesLayout->setContentsMargins(4, 4, 4, 0);
    TabMain = named(new QTabWidget(pages), "TabMain");
    TabMain->tabBar()->hide();
    TabMain->setDocumentMode(true);
    // The tab bar is hidden: Tab goes from the drawer straight into the page shown.
    TabMain->setFocusPolicy(Qt::NoFocus);
    TabMain->tabBar()->setFocusPolicy(Qt::NoFocus);

    tabMailboxes = named(new QWidget(TabMain), "tabMailboxes");
    auto* mailboxesLayout = new QVBoxLayout(tabMailboxes);
    mailboxesLayout->setContentsMargins(0, 0, 0, 0);
    Lista = named(new TMailboxGrid(tabMailboxes), "Lista");
    mailboxesLayout->addWidget(Lista);
    TabMain->addTab(tabMailboxes, QStringLiteral("Mailboxes"));

    tabSettings = named(new QWidget(TabMain), "tabSettings");
    auto* settingsLayout = new QVBoxLayout(tabSettings);
    auto* expCheck = named(new QGroupBox(QStringLiteral("Mailboxes check"), tabSettings), "expCheck");
    auto* checkForm = new QFormLayout(expCheck);
    spnRefreshInterval = named(new QSpinBox(expCheck), "spnTimeout");
    spnRefreshInterval->setRange(1, 9999);
    spnRefreshInterval->setValue(30);
    spnTreshold = named(new QSpinBox(expCheck), "spnTreshold");
    // A percentage, compared with whole percentages from 0 to 100.
    spnTreshold->setRange(0, 100);
    spnTreshold->setValue(80);
    for (QSpinBox* s : {spnRefreshInterval, spnTreshold}) {
        // One change when the value is settled, not one per typed digit: each change writes the file.
        s->setKeyboardTracking(false);
        s->installEventFilter(this);
    }
    // Each spin box is named by the label beside it.
    auto* lblRefreshInterval =
        named(new QLabel(QStringLiteral("refresh interval in minutes"), expCheck), "lblRefreshInterval");
    lblRefreshInterval->setBuddy(spnRefreshInterval);
    auto* lblTreshold =
        named(new QLabel(QStringLiteral("occupation (%) treshold for alert"), expCheck), "lblTreshold");
    lblTreshold->setBuddy(spnTreshold);
    checkForm->addRow(spnRefreshInterval, lblRefreshInterval);
    checkForm->addRow(spnTreshold, lblTreshold);
    settingsLayout->addWidget(expCheck);
    // Hide in tray and autostart work on the Linux desktop too.
    expWindows = named(new QGroupBox(QStringLiteral("Desktop settings"), tabSettings), "expWindows");
    auto* windowsLayout = new QVBoxLayout(expWindows);
    swtMinimized = named(new QCheckBox(QStringLiteral("hide in tray"), expWindows), "swtMinimized");
    swtAutostart = named(new QCheckBox(QStringLiteral("autostart at login"), expWindows), "swtAutostart");
    chkKeyring = named(new QCheckBox(QStringLiteral("keep passwords in the desktop keyring"), expWindows),
                       "chkKeyring");
    auto* btnDrwImport =
        named(new QPushButton(QStringLiteral(" Import mailboxes file"), expWindows), "btnDrwImport");
    btnDrwImport->setToolTip(QStringLiteral("Import"));
    auto* btnDrwExport =
        named(new QPushButton(QStringLiteral(" Export mailboxes file"), expWindows), "btnDrwExport");
    btnDrwExport->setToolTip(QStringLiteral("Export"));
    for (QWidget* w :
         std::initializer_list<QWidget*>{swtMinimized, swtAutostart, chkKeyring, btnDrwImport, btnDrwExport})
        windowsLayout->addWidget(w);
    settingsLayout->addWidget(expWindows);
    settingsLayout->addStretch(1);
    TabMain->addTab(tabSettings, QStringLiteral("Settings"));

    tabInfo = named(new QWidget(TabMain), "tabInfo");
    new QVBoxLayout(tabInfo);
    TabMain->addTab(tabInfo, QStringLiteral("Info"));
    pagesLayout->addWidget(TabMain, 1);

    // The tabs shown as dots.
    auto* dots = new QHBoxLayout();
    dots->addStretch(1);
    auto* dotGroup = new QButtonGroup(pages);
    for (int i = 0; i < TabMain->count(); ++i) {
        auto* dot = new QToolButton(pages);
        dot->setCheckable(true);
        dot->setAutoRaise(true);
        dot->setText(QStringLiteral("\u25CF"));
        dot->setToolTip(TabMain->tabText(i));
        dot->setAccessibleName(TabMain->tabText(i));
        dot->setFocusPolicy(Qt::NoFocus);
        dotGroup->addButton(dot, i);
        dots->addWidget(dot);
    }
    dots->addStretch(1);
    pagesLayout->addLayout(dots);
    dotGroup->button(0)->setChecked(true);
    connect(dotGroup, &QButtonGroup::idClicked, TabMain, &QTabWidget::setCurrentIndex);
    connect(TabMain, &QTabWidget::currentChanged, dotGroup, [this, dotGroup](int i) {
        if (QAbstractButton* b = dotGroup->button(i))
            b->setChecked(true);
        TabMain->setAccessibleName(TabMain->tabText(i));
    });
    for (int i = 0; i < TabMain->count(); ++i)
        TabMain->widget(i)->setAccessibleName(TabMain->tabText(i));
    TabMain->setAccessibleName(TabMain->tabText(TabMain->currentIndex()));
    row->addWidget(pages, 1);
    setCentralWidget(central);

    lblStatus = named(new TStatusText(QStringLiteral("Ready"), this), "lblStatus");
    AniIndicator1 = named(new TBusyIndicator(this), "AniIndicator1");
    AniIndicator1->setAccessibleName(QStringLiteral("Refresh in progress"));
    AniIndicator1->hide();
    btnStopUpdate = named(new QPushButton(QStringLiteral("stop"), this), "btnStopUpdate");
    btnStopUpdate->hide();
    lblStatusLog = named(new QLabel(this), "lblStatusLog");
    statusBar()->addWidget(lblStatus, 1);
    statusBar()->addWidget(AniIndicator1);
    statusBar()->addWidget(btnStopUpdate);
    statusBar()->addPermanentWidget(lblStatusLog);

    tmrRefresh = named(new QTimer(this), "tmrRefresh");
    tmrRefresh->setInterval(3600000);

    connect(btnHamburger, &QToolButton::clicked, this, &TForm1::btnHamburgerClick);
    connect(btnDrwMailboxes, &QToolButton::clicked, this, &TForm1::btnDrwMailboxesClick);
    connect(btnDrwSettings, &QToolButton::clicked, this, &TForm1::btnDrwSettingsClick);
    connect(btnDrwInfo, &QToolButton::clicked, this, &TForm1::btnDrwInfoClick);
    connect(btnRefresh, &QToolButton::clicked, this, &TForm1::btnRefreshClick);
    connect(btnDrwAdd, &QToolButton::clicked, this, &TForm1::btnDrwAddClick);
    connect(btnDrwDelete, &QToolButton::clicked, this, &TForm1::btnDrwDeleteClick);
    connect(btnDrwEdit, &QToolButton::clicked, this, &TForm1::btnDrwEditClick);
    connect(btnDrwHistory, &QToolButton::clicked, this, &TForm1::btnDrwHistoryClick);
    connect(btnExit, &QToolButton::clicked, this, &TForm1::btnDrwExitClick);
    connect(btnStopUpdate, &QPushButton::clicked, this, &TForm1::btnStopUpdateClick);
    connect(btnDrwImport, &QPushButton::clicked, this, &TForm1::btnDrwImportClick);
    connect(btnDrwExport, &QPushButton::clicked, this, &TForm1::btnDrwExportClick);
    connect(spnRefreshInterval, &QSpinBox::valueChanged, this, &TForm1::spnRefreshIntervalChange);
    connect(spnTreshold, &QSpinBox::valueChanged, this, &TForm1::spnTresholdChange);
    connect(swtMinimized, &QCheckBox::toggled, this, &TForm1::swtMinimizedSwitch);
    connect(swtAutostart, &QCheckBox::toggled, this, &TForm1::swtAutostartSwitch);
    connect(chkKeyring, &QCheckBox::toggled, this, &TForm1::chkKeyringSwitch);
    connect(TabMain, &QTabWidget::currentChanged, this, &TForm1::TabMainChange);
    connect(tmrRefresh, &QTimer::timeout, this, &TForm1::tmrRefreshTimer);
    UpdateDrawerIcon();
    SetDrawerOpen(false);
}

void TForm1::UpdateDrawerIcon() {
    if (auto* btnHamburger = MultiView1->findChild<QToolButton*>(QStringLiteral("btnHamburger")))
        btnHamburger->setIcon(hamburgerIcon(palette())); // the window's: its children's follow it later
}

void TForm1::FormCreate() {
    InitLogging();
    // The close request reaches FormCloseQuery through closeEvent.
    FSelectedMailboxRows.clear();
    FSelectionAnchorRow = -1;
    FUpdatingMailboxSelection = false;
    FSortColumnIndex = 2;
    FSortAscending = true;
    FTutorialStartupChecked = false;
    // The TLS library is the system's; there is no folder of our own to load it from.
    CreateTrayIcon();
    // MailAccounts is a global that always exists.
    FillMailboxGrid();
    LoadAccountsAtStart();
    WatchRotatedRefreshTokens(true);

    // Grid set-up.
    Lista->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Lista->setColumnHidden(colPercent, false);
    Lista->setItemDelegate(
        new TMailboxGridDelegate([this](int row) { return IsMailboxRowSelected(row); }, Lista));
    connect(Lista, &TMailboxGrid::CellClick, this, &TForm1::ListaCellClick);
    connect(Lista, &TMailboxGrid::CellDblClick, this, &TForm1::ListaCellDblClick);
    connect(Lista, &TMailboxGrid::RowActivated, this, &TForm1::ListaCellDblClick);
    connect(Lista, &TMailboxGrid::RowToggled, this, &TForm1::ListaRowToggled);
    connect(Lista, &TMailboxGrid::RowMoved, this, &TForm1::ListaRowMoved);
    connect(Lista->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TForm1::ListaSelChanged);
    connect(Lista->horizontalHeader(), &QHeaderView::sectionClicked, this, &TForm1::ListaHeaderClick);
    Lista->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Lista, &QWidget::customContextMenuRequested, this, &TForm1::ListaContextMenu);
    Lista->Model()->SetToolTipSource([this](int row) { return RowToolTip(row); });
    StartHistoryRetention();

    ShowTab(tabMailboxes);
    CloseDrawer();
    InitInfoTab();
    tmrRefresh->stop();
    StartAutomaticUpdateCheck(GetVersionString());
    // Shortcuts work whatever control has the focus.
    qApp->installEventFilter(this);
}

void TForm1::FormShow() {
    LogMessage(QStringLiteral("FormShow started"));
    FillMailboxGrid();
    LoadSettingsToUI();
    UpdateRefreshTimer();
    SyncAutostart();
    SetDrawerOpen(false);
    expWindows->setVisible(true);
    // The first showing.
    if (!FTutorialStartupChecked) {
        FTutorialStartupChecked = true;
        FitWidthToGrid();
        // Queued, so the window is drawn before the tutorial comes up over it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!FDestroying)
                    ShowTutorial(false);
            },
            Qt::QueuedConnection);
    }
}

bool TForm1::HideInTrayOn() const {
    return swtMinimized ? swtMinimized->isChecked() : TheSettings.startMinimized;
}

bool TForm1::FormCloseQuery() {
    bool canClose = true;
    SyncSettings();
    if (HideInTrayOn() && !FForceExit) {
        canClose = false;
        HideToTray();
    }
    return canClose;
}

void TForm1::FitWidthToGrid() {
    // The layout places the grid before the window is first drawn; its width tells what is missing.
    if (QLayout* windowLayout = layout())
        windowLayout->activate();
    const QRect screenArea = screen()->availableGeometry();
    const int frame = frameGeometry().width() - width();
    // The columns get what the grid would have in a window as wide as the screen, and no more: a long
    // text is elided rather than pushing the other columns out of sight.
    Lista->SetRoom(Lista->viewport()->width() + screenArea.width() - frame - width());
    const int missing = Lista->NeededWidth() - Lista->width();
    if (missing <= 0)
        return;
    const int wanted = std::min(width() + missing, screenArea.width() - frame);
    if (wanted > width())
        resize(wanted, height());
}

void TForm1::FormDestroy() {
    if (FDestroyed)
        return;
    FDestroyed = true;
    FDestroying = true;
    if (qApp)
        qApp->removeEventFilter(this);
    tmrRefresh->stop();
    DestroyTrayIcon();
    ForceStopUpdateThread();
    // A worker still running after the bounded wait is left to end on its own, without the window.
    FRefreshChannel->close();
    // Update checks end now: one waiting on the network is stopped, one waiting for a dialog gets none.
    FUpdateDialogChannel->close();
    StopUpdateChecks(kUpdateCheckStopWaitMs);
    StopHistoryRetention();
    delete FHistoryWindow;
    WatchRotatedRefreshTokens(false);
    SaveAccountsAndSettings();
    FSelectedMailboxRows.clear();
    try {
        MailAccounts.Clear();
        LogMessage(QStringLiteral("Cleanup completed"));
    } catch (const std::exception& e) {
        LogMessage("Error during cleanup: " + ExceptionMessage(e), TLogLevel::Error);
    }
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the program's own showings; a window manager restoring the window is not one.
    if (!event->spontaneous())
        FormShow();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery()) {
        event->accept();
        emit Closed();
    } else {
        event->ignore();
    }
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // A palette from the desktop (a dark one) arrives after the window is built.
    if (event->type() == QEvent::PaletteChange && MultiView1)
        UpdateDrawerIcon();
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool justMinimized = isMinimized() && !(change->oldState() & Qt::WindowMinimized);
    if (justMinimized && HideInTrayOn() && !FForceExit && !FTrayIconVisible)
        HideToTray();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // Return presses the focused button, as Space does (check boxes keep Space alone).
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && button &&
            !qobject_cast<QCheckBox*>(button) && button->window() == this && button->isEnabled() &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!key->isAutoRepeat())
                button->click();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && (watched == spnRefreshInterval || watched == spnTreshold)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            auto* spin = static_cast<QSpinBox*>(watched);
            spin->interpretText();
            spin->clearFocus();
            return true;
        }
    }
    if (event->type() == QEvent::KeyRelease && watched->isWidgetType()) {
        // A key release travels up from the focus widget through its parents: act on its first stop only.
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* focus = QApplication::focusWidget();
        const bool firstStop = focus && focus->window() == this ? widget == focus : widget == this;
        const auto* key = static_cast<QKeyEvent*>(event);
        // A held key repeats its release on X11; one press is one command (a held Ctrl+Delete would
        // otherwise remove one account after another).
        if (firstStop && widget->window() == this && !FDestroying && !key->isAutoRepeat())
            FormKeyUp(key->key(), key->modifiers());
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::SetDrawerOpen(bool open) {
    FDrawerOpen = open;
    const auto style = open ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
    for (QToolButton* b : MultiView1->findChildren<QToolButton*>())
        b->setToolButtonStyle(style);
    // Open: the designed width, or more where a larger font needs it for the captions.
    MultiView1->setFixedWidth(open ? std::max(kDrawerOpenWidth, MultiView1->layout()->totalSizeHint().width())
                                   : kDrawerClosedWidth);
}

void TForm1::CloseDrawer() {
    SetDrawerOpen(false);
}

void TForm1::btnHamburgerClick() {
    SetDrawerOpen(!FDrawerOpen);
}

void TForm1::ShowTab(QWidget* tab) {
    TabMain->setCurrentWidget(tab);
}

void TForm1::WriteAccountsFile() {
    try {
        SaveAccountsToFile(GetAccountsFilePath());
        ShowSaveOutcome(QString(), false);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Error saving accounts file: " + message, TLogLevel::Error);
        ShowSaveOutcome(message, false);
        QMessageBox::warning(this, QStringLiteral("Qiv2"), "Could not save the accounts file: " + message);
    }
}
