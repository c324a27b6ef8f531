/*
 * Builds the Info tab: an about row with the program icon and version text, a "show log" box,
 * buttons for the update check, the tutorial and the help document, and a large read-only memo
 * that shows either the log or the short help. The constructor only installs an empty vertical
 * layout, and InitInfoTab later fills it. InitInfoTab also makes the memo the log's on-screen sink
 * through TInfoLogSink, which the page owns. The help button copies the PDF out of the resources
 * and hands it to the shell opener; each failure is logged and shown in a message box.
 */
#include "ui/main/InfoPage.h"

#include "config/ProgramVersion.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "platform/ShellOpener.h"
#include "storage/SafeFileWrite.h"
#include "ui/main/TrayController.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The log's way into MemoLog. The window owns the sink and removes it before its controls go.
class TInfoLogSink : public ILogMemoSink {
public:
    // Holds raw pointers to the memo and the check box, which are children of the page.
    TInfoLogSink(QPlainTextEdit* memo, QCheckBox* showLog) : FMemo(memo), FShowLog(showLog) {}
    // Runs when the page's unique_ptr member is destroyed. Members go before the QWidget base
    // deletes its children, so the log is cut off before the memo it writes into is deleted.
    ~TInfoLogSink() override { SetLogMemoSink(nullptr); }

    // The pointer converted to bool: true while a memo was given.
    bool MemoAvailable() const override { return FMemo; }
    // Without a check box this reads as not ticked.
    bool ShowLogTicked() const override { return FShowLog && FShowLog->isChecked(); }
    // Each line goes in as a paragraph of its own; this needs a memo, which MemoAvailable reports.
    void AppendMemoLine(const QString& line) override { FMemo->appendPlainText(line); }

private:
    QPlainTextEdit* FMemo;
    QCheckBox* FShowLog;
};

// The button is a child of parent and gets the Latin-1 name as its object name.
QPushButton* infoButton(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

} // namespace

// The empty strings become blank lines once the items are joined with CR LF.
QString GetHelpText() {
    return QStringList{
        QStringLiteral("Qiv2 monitora lo spazio utilizzato delle caselle mail e permette di controllare "
                       "rapidamente le quote IMAP."),
        QString(),
        QStringLiteral("Hotkey disponibili:"),
        QStringLiteral("- Ctrl + Ins oppure Ctrl + + : aggiunge una mailbox"),
        QStringLiteral("- F2 : modifica la mailbox selezionata"),
        QStringLiteral("- Ctrl + Del oppure Ctrl + - : rimuove la mailbox selezionata"),
        QStringLiteral("- F5 : aggiorna tutte le mailbox"),
        QStringLiteral("- Ctrl + Shift + frecce destra/sinistra/su/giu : cambia tab ciclicamente"),
        QString(),
        QStringLiteral("Suggerimento: con doppio click su una mailbox avvii subito il refresh della quota."),
    }
        .join(QStringLiteral("\r\n"));
}

// A layout built with this widget as its parent becomes the widget's layout; InitInfoTab gets it
// back through layout().
TInfoPage::TInfoPage(IShellOpener* shell, QWidget* parent) : QWidget(parent), FShell(shell) {
    setObjectName(QStringLiteral("tabInfo"));
    new QVBoxLayout(this);
}

TInfoPage::~TInfoPage() = default;

void TInfoPage::InitInfoTab() {
    // The static_cast holds only because the constructor installed a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    auto* about = new QHBoxLayout();
    imgInfo = new QLabel(this);
    imgInfo->setObjectName(QStringLiteral("imgInfo"));
    // At the screen's pixel density: sharp at any scale.
    imgInfo->setPixmap(Qiv2Icon().pixmap(QSize(64, 64), imgInfo->devicePixelRatioF()));
    imgInfo->setAlignment(Qt::AlignTop);
    imgInfo->setAccessibleName(QStringLiteral("Qiv2"));
    memoInfo = new QPlainTextEdit(this);
    memoInfo->setObjectName(QStringLiteral("memoInfo"));
    memoInfo->setAccessibleName(QStringLiteral("About"));
    // Three lines, no more.
    memoInfo->setFixedHeight(memoInfo->fontMetrics().lineSpacing() * 3 + 2 * memoInfo->frameWidth() + 12);
    about->addWidget(imgInfo);
    // Stretch 1: the about text takes the width the icon leaves.
    about->addWidget(memoInfo, 1);
    layout->addLayout(about);

    auto* buttons = new QHBoxLayout();
    chkShowLog = new QCheckBox(QStringLiteral("show log"), this);
    chkShowLog->setObjectName(QStringLiteral("chkShowLog"));
    btnCheckUpdate = infoButton(this, "btnCheckUpdate", QStringLiteral("check update"));
    // A signal connected to a signal: the click goes out again as CheckUpdateClicked for the owner
    // to handle.
    connect(btnCheckUpdate, &QPushButton::clicked, this, &TInfoPage::CheckUpdateClicked);
    btnTutorial = infoButton(this, "btnTutorial", QStringLiteral("start tutorial"));
    btnHelp = infoButton(this, "btnHelp", QStringLiteral("show help"));
    buttons->addWidget(chkShowLog);
    buttons->addStretch(1);
    for (QPushButton* b : {btnCheckUpdate, btnTutorial, btnHelp})
        buttons->addWidget(b);
    layout->addLayout(buttons);

    MemoLog = new QPlainTextEdit(this);
    MemoLog->setObjectName(QStringLiteral("MemoLog"));
    MemoLog->setReadOnly(true);
    MemoLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Stretch 1: the log memo takes all the height the two rows above leave.
    layout->addWidget(MemoLog, 1);

    memoInfo->setReadOnly(true);
    memoInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memoInfo->setPlainText(AboutText(GetVersionString()));
    memoInfo->setVisible(true);
    connect(chkShowLog, &QCheckBox::toggled, this, &TInfoPage::UpdateLogMemo);
    connect(btnTutorial, &QPushButton::clicked, this, &TInfoPage::TutorialClicked);
    connect(btnHelp, &QPushButton::clicked, this, &TInfoPage::btnHelpClick);
    // The sink is made only after the memo and the check box exist. Once it is registered,
    // UpdateLogMemo fills the memo for the box's current state, which is the help while the box is
    // still unticked.
    FLogMemoSink = std::make_unique<TInfoLogSink>(MemoLog, chkShowLog);
    SetLogMemoSink(FLogMemoSink.get());
    UpdateLogMemo();
}

void TInfoPage::UpdateLogMemo() {
    // Does nothing until InitInfoTab has built the controls, so a toggle that comes early is
    // harmless.
    if (!MemoLog || !memoInfo || !chkShowLog)
        return;
    if (chkShowLog->isChecked()) {
        QString text = GetLogText();
        // Each line ends in CR LF; the lines that follow are appended as paragraphs of their own.
        text.chop(2);
        MemoLog->setPlainText(text);
        // Moves the cursor to the end, so the newest lines are in view.
        MemoLog->moveCursor(QTextCursor::End);
        MemoLog->setAccessibleName(QStringLiteral("Log"));
    } else {
        MemoLog->setPlainText(GetHelpText());
        MemoLog->setAccessibleName(QStringLiteral("Help"));
    }
}

void TInfoPage::btnHelpClick() {
    try {
        // An empty path counts as a problem with the data folder, and it is reported as one.
        const QString path = GetDataFilePath(QStringLiteral("qiv.pdf"));
        if (path.isEmpty())
            throw TQiv2Error(DataFolderProblem());
        QFile help(QStringLiteral(":/help/qiv.pdf"));
        if (!help.open(QIODevice::ReadOnly))
            throw TQiv2Error(QStringLiteral("The help document is missing from the program"));
        // Written anew each time, so the document always matches the program; a viewer that still shows
        // the old one keeps its copy.
        WriteFileAtomically(path, help.readAll(),
                            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        // The desktop answers later; the window goes on meanwhile.
        OpenWithShell(FShell, path, this, [this](const QString& failure) {
            // An empty failure text means the desktop took the file; only a non-empty one is
            // reported.
            if (!failure.isEmpty())
                ShowHelpError(QStringLiteral("Unable to open the PDF with the default system application."));
        });
    } catch (const std::exception& e) {
        // An error thrown by any step above, such as TQiv2Error or a failed write, ends in the
        // same report as a failed open.
        ShowHelpError(ExceptionMessage(e));
    }
}

void TInfoPage::ShowHelpError(const QString& message) {
    // Logged at Error level, then shown as a modal box over the top-level window.
    LogMessage("Help PDF error: " + message, TLogLevel::Error);
    QMessageBox::critical(window(), QStringLiteral("Qiv2"), "Unable to open the help PDF:\r\n" + message);
}
