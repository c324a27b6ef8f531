#pragma once

#include <QString>
#include <QWidget>
#include <memory>

class ILogMemoSink;
class IShellOpener;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The short help the Info tab shows while "show log" is clear: CR LF lines, with the keyboard shortcuts.
QString GetHelpText();

// The Info tab (tabInfo): the about box, the log memo or the short help, the help document and the buttons
// of the update check and the tutorial.
class TInfoPage : public QWidget {
    Q_OBJECT
public:
    // shell: opens the help document.
    TInfoPage(IShellOpener* shell, QWidget* parent);
    ~TInfoPage() override;

    // Builds the controls and makes the log memo the log's on-screen sink.
    void InitInfoTab();

signals:
    void CheckUpdateClicked();
    void TutorialClicked();

private:
    void UpdateLogMemo();
    void btnHelpClick();
    void ShowHelpError(const QString& message);

    IShellOpener* FShell;
    QLabel* imgInfo = nullptr;
    QPlainTextEdit* memoInfo = nullptr;
    QCheckBox* chkShowLog = nullptr;
    QPushButton* btnCheckUpdate = nullptr;
    QPushButton* btnTutorial = nullptr;
    QPushButton* btnHelp = nullptr;
    QPlainTextEdit* MemoLog = nullptr;
    // Removed again before the memo goes.
    std::unique_ptr<ILogMemoSink> FLogMemoSink;
};
