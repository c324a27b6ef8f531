#include "ui/main/Main.h"

#include "config/ProgramVersion.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "ui/main/AccountsTransfer.h"
#include "ui/main/HistoryPresenter.h"
#include "ui/main/InfoPage.h"
#include "ui/main/MailboxesPage.h"
#include "ui/main/MainTabs.h"
#include "ui/main/QuotaAlerts.h"
#include "ui/main/RefreshController.h"
#include "ui/main/RefreshStatus.h"
#include "ui/main/SettingsPage.h"
#include "ui/main/SettingsWriter.h"
#include "ui/main/SideDrawer.h"
#include "ui/main/TrayController.h"
#include "ui/main/UpdateDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

// Resources of a static library are registered by hand.
static void InitQiv2Resources() {
    Q_INIT_RESOURCE(qiv2);
}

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

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    FDrawer = new TSideDrawer(central);
    row->addWidget(FDrawer);

    auto* pages = new QWidget(central);
    auto* pagesLayout = new QVBoxLayout(pages);
    pagesLayout->setContentsMargins(4, 4, 4, 0);
    FTabs = new TMainTabs(pages);

    tabMailboxes = new TMailboxesPage(FTabs);
    FTabs->addTab(tabMailboxes, QStringLiteral("Mailboxes"));

    tabSettings = new TSettingsPage(FTabs);
    FTabs->addTab(tabSettings, QStringLiteral("Settings"));

    tabInfo = new TInfoPage(FPlatform.Shell.get(), FTabs);
    FTabs->addTab(tabInfo, QStringLiteral("Info"));
    pagesLayout->addWidget(FTabs, 1);
    // The tabs shown as dots.
    pagesLayout->addLayout(FTabs->BuildDots(pages));
    row->addWidget(pages, 1);
    setCentralWidget(central);

    auto* status = new TRefreshStatus(statusBar());
    FSettingsWriter = new TSettingsWriter(FPlatform.Autostart.get(), *status, this);
    FRefresh = new TRefreshController(*status, *FSettingsWriter, this);
    FHistory = new THistoryPresenter(*this);
    FAlerts = new TQuotaAlerts(FPlatform.Notifier.get(), *FHistory, this);
    FTray = new TTrayController(FPlatform.Tray.get(), FPlatform.PowerEvents.get(), *this, *FRefresh,
                                *FSettingsWriter);
    auto* transfer = new TAccountsTransfer(this, *FRefresh, *FSettingsWriter);
    FUpdateDialogs = new TUpdateDialogs(this, FPlatform.Shell.get());

    connect(FDrawer, &TSideDrawer::MailboxesClicked, this, [this] { DrawerTabClick(tabMailboxes); });
    connect(FDrawer, &TSideDrawer::SettingsClicked, this, [this] { DrawerTabClick(tabSettings); });
    connect(FDrawer, &TSideDrawer::InfoClicked, this, [this] { DrawerTabClick(tabInfo); });
    connect(FDrawer, &TSideDrawer::RefreshClicked, this, &TForm1::RefreshAllMailboxes);
    connect(FDrawer, &TSideDrawer::AddClicked, this, [this] { OpenAccountEditor(-1); });
    connect(FDrawer, &TSideDrawer::DeleteClicked, tabMailboxes, &TMailboxesPage::DeleteSelectedMailboxes);
    connect(FDrawer, &TSideDrawer::EditClicked, this, &TForm1::btnDrwEditClick);
    connect(FDrawer, &TSideDrawer::HistoryClicked, this, &TForm1::btnDrwHistoryClick);
    connect(FDrawer, &TSideDrawer::ExitClicked, this, &TForm1::btnDrwExitClick);
    connect(status, &TRefreshStatus::StopClicked, FRefresh, &TRefreshController::RequestStopRefresh);
    connect(FRefresh, &TRefreshController::RunningChanged, this, [this](bool running) {
        FDrawer->SetRefreshEnabled(!running);
        tabMailboxes->SetRunning(running);
    });
    connect(FRefresh, &TRefreshController::RunEnded, FHistory, &THistoryPresenter::StartHistoryRetention);
    connect(FRefresh, &TRefreshController::RefreshDue, this, &TForm1::RefreshAllMailboxes);
    connect(FRefresh, &TRefreshController::IntervalApplied, tabSettings, &TSettingsPage::ShowInterval);
    connect(FRefresh, &TRefreshController::RowChecked, this, &TForm1::UI_UpdateRow);
    connect(FTray, &TTrayController::CheckAllClicked, this, &TForm1::RefreshAllMailboxes);
    connect(FTray, &TTrayController::InfoClicked, this, [this] { FTabs->setCurrentWidget(tabInfo); });
    connect(FTray, &TTrayController::ExitClicked, this, &TForm1::ExitApp);
    connect(tabSettings, &TSettingsPage::ImportClicked, transfer, &TAccountsTransfer::Import);
    connect(tabSettings, &TSettingsPage::ExportClicked, transfer, &TAccountsTransfer::Export);
    connect(transfer, &TAccountsTransfer::AccountsReplaced, tabMailboxes, &TMailboxesPage::FillMailboxGrid);
    connect(tabMailboxes, &TMailboxesPage::Filled, FRefresh, &TRefreshController::UpdateRefreshTimer);
    connect(tabMailboxes, &TMailboxesPage::HistoryRequested, FHistory, &THistoryPresenter::ShowHistoryWindow);
    connect(transfer, &TAccountsTransfer::SettingsReplaced, tabSettings, &TSettingsPage::LoadSettingsToUI);
    tabSettings->Connect(*FRefresh, *FSettingsWriter);
    connect(tabInfo, &TInfoPage::CheckUpdateClicked, FUpdateDialogs, &TUpdateDialogs::btnCheckUpdateClick);
    connect(tabInfo, &TInfoPage::TutorialClicked, this, [this] { ShowTutorial(true); });
    connect(FTabs, &QTabWidget::currentChanged, this, &TForm1::TabMainChange);
    FDrawer->UpdateDrawerIcon(palette()); // the window's: its children's follow it later
    FDrawer->SetDrawerOpen(false);
}

void TForm1::FormCreate() {
    InitLogging();
    // The close request reaches FormCloseQuery through closeEvent.
    FTutorialStartupChecked = false;
    // The TLS library is the system's; there is no folder of our own to load it from.
    FTray->CreateTrayIcon();
    // MailAccounts is a global that always exists.
    tabMailboxes->FillMailboxGrid();
    LoadAccountsAtStart();
    WatchRotatedRefreshTokens(true);

    tabMailboxes->InitGrid(*FRefresh, *FSettingsWriter,
                           [this](int row) { return FHistory->RowToolTip(row); });
    FHistory->StartHistoryRetention();

    FTabs->setCurrentWidget(tabMailboxes);
    FDrawer->SetDrawerOpen(false);
    tabInfo->InitInfoTab();
    FUpdateDialogs->StartAutomaticUpdateCheck(GetVersionString());
    // Shortcuts work whatever control has the focus.
    qApp->installEventFilter(this);
}

void TForm1::FormShow() {
    LogMessage(QStringLiteral("FormShow started"));
    tabMailboxes->FillMailboxGrid();
    tabSettings->LoadSettingsToUI();
    FRefresh->UpdateRefreshTimer();
    FSettingsWriter->SyncAutostart();
    FDrawer->SetDrawerOpen(false);
    // The first showing.
    if (!FTutorialStartupChecked) {
        FTutorialStartupChecked = true;
        FitWidthToGrid();
        // Queued, so the window is drawn before the tutorial comes up over it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!FDestroyed)
                    ShowTutorial(false);
            },
            Qt::QueuedConnection);
    }
}

bool TForm1::FormCloseQuery() {
    bool canClose = true;
    FSettingsWriter->SyncSettings();
    if (tabSettings->HideInTrayOn() && !FTray->ForceExit()) {
        canClose = false;
        FTray->HideToTray();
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
    const int missing = tabMailboxes->MissingWidth(screenArea.width() - frame - width());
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
    FTray->Close();
    FSettingsWriter->Close();
    if (qApp)
        qApp->removeEventFilter(this);
    FRefresh->Close();
    FTray->DestroyTrayIcon();
    FRefresh->ForceStopUpdateThread();
    // A worker still running after the bounded wait is left to end on its own, without the window.
    FRefresh->CloseChannel();
    // Update checks end now: one waiting on the network is stopped, one waiting for a dialog gets none.
    FUpdateDialogs->Close();
    FHistory->Close();
    WatchRotatedRefreshTokens(false);
    FSettingsWriter->SaveAccountsAndSettings();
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
    if (event->type() == QEvent::PaletteChange && FDrawer)
        FDrawer->UpdateDrawerIcon(palette());
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool justMinimized = isMinimized() && !(change->oldState() & Qt::WindowMinimized);
    if (justMinimized && tabSettings->HideInTrayOn() && !FTray->ForceExit() && !FTray->TrayIconVisible())
        FTray->HideToTray();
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
    if (event->type() == QEvent::KeyRelease && watched->isWidgetType()) {
        // A key release travels up from the focus widget through its parents: act on its first stop only.
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* focus = QApplication::focusWidget();
        const bool firstStop = focus && focus->window() == this ? widget == focus : widget == this;
        const auto* key = static_cast<QKeyEvent*>(event);
        // A held key repeats its release on X11; one press is one command (a held Ctrl+Delete would
        // otherwise remove one account after another).
        if (firstStop && widget->window() == this && !FDestroyed && !key->isAutoRepeat())
            FormKeyUp(key->key(), key->modifiers());
    }
    return QMainWindow::eventFilter(watched, event);
}
