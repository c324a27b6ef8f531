#include "ui/tutorial/formTutorial.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

namespace {

// At most this many pages can be reached, however many pictures there are.
constexpr int kMaxPages = 4;
constexpr QSize kClientSize(600, 368);
constexpr QSize kButtonSize(130, 30);

} // namespace

void TImageGlyph::SetImages(const QList<QPixmap>& images) {
    FImages = images;
    update();
}

void TImageGlyph::SetImageIndex(int index) {
    FImageIndex = index;
    update();
}

void TImageGlyph::paintEvent(QPaintEvent* /*event*/) {
    if (FImageIndex < 0 || FImageIndex >= FImages.size())
        return;
    const QPixmap& picture = FImages[FImageIndex];
    const QSize size = picture.deviceIndependentSize().toSize().scaled(this->size(), Qt::KeepAspectRatio);
    QRect target(QPoint(), size);
    target.moveCenter(rect().center());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, picture);
}

TfrmTutorial::TfrmTutorial(QWidget* owner, const QList<QPixmap>& pictures)
    : QDialog(owner, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), ImageList1(pictures) {
    setObjectName(QStringLiteral("frmTutorial"));
    setModal(true);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    Glyph1 = new TImageGlyph(this);
    Glyph1->setObjectName(QStringLiteral("Glyph1"));
    Glyph1->SetImages(ImageList1);
    grid->addWidget(Glyph1, 0, 0);
    grid->setRowStretch(0, 1);

    auto* Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setMinimumHeight(kButtonSize.height());
    auto* row = new QHBoxLayout(Panel1);
    row->setContentsMargins(0, 0, 0, 0);
    btnPrevious = new QPushButton(QStringLiteral("Previous"), Panel1);
    btnPrevious->setObjectName(QStringLiteral("btnPrevious"));
    btnNext = new QPushButton(QStringLiteral("Next"), Panel1);
    btnNext->setObjectName(QStringLiteral("btnNext"));
    for (QPushButton* b : {btnPrevious, btnNext}) {
        // At least the designed size; more where the font needs it.
        b->setMinimumSize(kButtonSize);
        // Return presses the focused button; elsewhere in the window it is "Next".
        b->setAutoDefault(true);
    }
    btnNext->setDefault(true);
    chkDontShowTutorial = new QCheckBox(QStringLiteral("Don't show again"), Panel1);
    chkDontShowTutorial->setObjectName(QStringLiteral("chkDontShowTutorial"));
    row->addWidget(btnPrevious);
    row->addStretch(1);
    row->addWidget(chkDontShowTutorial);
    row->addStretch(1);
    row->addWidget(btnNext);
    grid->addWidget(Panel1, 1, 0);

    resize(kClientSize);
    connect(btnNext, &QPushButton::clicked, this, &TfrmTutorial::btnNextClick);
    connect(btnPrevious, &QPushButton::clicked, this, &TfrmTutorial::btnPreviousClick);
    // A click, not a change: showing the stored state is not a choice to save.
    connect(chkDontShowTutorial, &QCheckBox::clicked, this, &TfrmTutorial::chkDontShowTutorialClick);
}

QList<QPixmap> TfrmTutorial::TutorialPictures() {
    // On a screen of more than one pixel per point, the pictures taken at scale 2 where there are some.
    const bool dense = qApp && qApp->devicePixelRatio() > 1;
    QList<QPixmap> pictures;
    for (int i = 1;; ++i) {
        const QString name = QStringLiteral(":/tutorial/%1").arg(i);
        if (!QFile::exists(name))
            break;
        const QString sharp = name + QStringLiteral("@2x");
        if (dense && QFile::exists(sharp)) {
            QPixmap picture(sharp);
            picture.setDevicePixelRatio(2);
            pictures << picture;
        } else {
            pictures << QPixmap(name);
        }
    }
    return pictures;
}

QStringList TfrmTutorial::TutorialCaptions() {
    return {QStringLiteral("Your mailboxes at a glance: used, limit and a face for each"),
            QStringLiteral("Add or edit a mailbox, then test the connection"),
            QStringLiteral("Settings: check interval, alert threshold, tray and autostart"),
            QStringLiteral("From the tray: show the window, check all, or quit")};
}

void TfrmTutorial::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TfrmTutorial::FormShow() {
    setWindowTitle(QStringLiteral("Tutorial"));
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
    btnPrevious->setText(QStringLiteral("Previous"));
    chkDontShowTutorial->setText(QStringLiteral("Don't show again"));
    chkDontShowTutorial->setChecked(TheSettings.DontShowTutorial);
    ShowPage(0);
}

int TfrmTutorial::LastPageIndex() const {
    return std::clamp(int(ImageList1.size()) - 1, 0, kMaxPages - 1);
}

void TfrmTutorial::ShowPage(int index) {
    const int page = std::clamp(index, 0, LastPageIndex());
    Glyph1->SetImageIndex(page);
    // The picture in words: its page and its caption.
    Glyph1->setAccessibleName(QStringLiteral("Page %1 of %2").arg(page + 1).arg(LastPageIndex() + 1));
    Glyph1->setAccessibleDescription(TutorialCaptions().value(page));
    UpdateNavigation();
}

void TfrmTutorial::UpdateNavigation() {
    const int page = Glyph1->ImageIndex();
    btnPrevious->setEnabled(page > 0);
    btnNext->setText(page < LastPageIndex() ? QStringLiteral("Next") : QStringLiteral("Start using app"));
}

void TfrmTutorial::btnNextClick() {
    if (Glyph1->ImageIndex() < LastPageIndex())
        ShowPage(Glyph1->ImageIndex() + 1);
    else
        accept(); // saved on the way out
}

void TfrmTutorial::btnPreviousClick() {
    ShowPage(Glyph1->ImageIndex() - 1);
}

void TfrmTutorial::chkDontShowTutorialClick() {
    SaveDontShowTutorial();
}

void TfrmTutorial::done(int result) {
    SaveDontShowTutorial();
    QDialog::done(result);
}

void TfrmTutorial::SaveDontShowTutorial() {
    TheSettings.DontShowTutorial = chkDontShowTutorial->isChecked();
    try {
        // The settings live in the accounts file: the accounts are written with them.
        SaveAccountsToFile(GetAccountsFilePath());
    } catch (const std::exception& e) {
        LogMessage("Error saving tutorial setting: " + ExceptionMessage(e), TLogLevel::Error);
    }
}

void RunTutorial(QWidget* owner, bool force) {
    if (TheSettings.DontShowTutorial && !force)
        return;
    // The owner may go while the window runs (the program ends): then the window went with it.
    QPointer<TfrmTutorial> tutorial = new TfrmTutorial(owner);
    tutorial->exec();
    delete tutorial.data();
}
