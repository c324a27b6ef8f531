#include "ui/tutorial/formTutorial.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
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
    const QSize size = picture.size().scaled(this->size(), Qt::KeepAspectRatio);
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
    Panel1->setFixedHeight(kButtonSize.height());
    auto* row = new QHBoxLayout(Panel1);
    row->setContentsMargins(0, 0, 0, 0);
    btnPrevious = new QPushButton(QStringLiteral("Previous"), Panel1);
    btnPrevious->setObjectName(QStringLiteral("btnPrevious"));
    btnNext = new QPushButton(QStringLiteral("Next"), Panel1);
    btnNext->setObjectName(QStringLiteral("btnNext"));
    for (QPushButton* b : {btnPrevious, btnNext}) {
        b->setFixedSize(kButtonSize);
        b->setAutoDefault(false);
    }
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
    QList<QPixmap> pictures;
    for (int i = 1;; ++i) {
        const QString name = QStringLiteral(":/tutorial/%1").arg(i);
        if (!QFile::exists(name))
            break;
        pictures << QPixmap(name);
    }
    return pictures;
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
    Glyph1->SetImageIndex(std::clamp(index, 0, LastPageIndex()));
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
