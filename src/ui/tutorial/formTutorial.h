#pragma once

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QPushButton;

// One picture of an image list, chosen by index, drawn as large as the widget allows without distortion.
// An index without a picture draws nothing.
class TImageGlyph : public QWidget {
    Q_OBJECT
public:
    explicit TImageGlyph(QWidget* parent = nullptr) : QWidget(parent) {}

    void SetImages(const QList<QPixmap>& images);
    int ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QPixmap> FImages;
    int FImageIndex = 0;
};

// The tutorial: up to four pictures with "Previous" and "Next", and "Don't show again", which is saved
// with the settings at each click and at every close.
class TfrmTutorial : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTutorial(QWidget* owner, const QList<QPixmap>& pictures = TutorialPictures());

    // The pictures carried by the program, in their order ("1", "2", ...), taken at scale 2 ("1@2x", ...) on
    // a screen that has the pixels for them.
    static QList<QPixmap> TutorialPictures();
    // What each picture shows, in words (its caption, also written below it in the picture).
    static QStringList TutorialCaptions();

    // Every way of closing goes through here.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void btnNextClick();
    void btnPreviousClick();
    void chkDontShowTutorialClick();
    int LastPageIndex() const;
    void ShowPage(int index);
    void UpdateNavigation();
    void SaveDontShowTutorial();

    QList<QPixmap> ImageList1;
    TImageGlyph* Glyph1 = nullptr;
    QPushButton* btnPrevious = nullptr;
    QPushButton* btnNext = nullptr;
    QCheckBox* chkDontShowTutorial = nullptr;
};

// Shows the tutorial modally, owned by owner, unless the user asked not to see it again and force is false.
void RunTutorial(QWidget* owner, bool force);
