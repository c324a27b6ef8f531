#pragma once

#include "update/UpdateCheck.h"

#include <QObject>
#include <memory>

class IShellOpener;
class QWidget;

// The update checks the window starts, at its creation and from "check update", and their dialogs. GUI
// thread; a check reaches the dialogs only through the channel.
class TUpdateDialogs : public QObject, public IUpdateDialogs {
    Q_OBJECT
public:
    // window: the dialogs' parent. shell: opens the download site.
    TUpdateDialogs(QWidget* window, IShellOpener* shell);

    void StartAutomaticUpdateCheck(const QString& version);
    void StartManualUpdateCheck(const QString& version);
    void btnCheckUpdateClick();

    void ShowUpdateAvailable(const QString& siteVer, const QString& installedVersion) override;
    void ShowUpToDate(const QString& siteVer, const QString& installedVersion) override;
    void ShowUpdateCheckFailed() override;

    // The window is going: a check waiting on the network is stopped, one waiting for a dialog gets none.
    void Close();

private:
    QWidget* FWindow;
    IShellOpener* FShell;
    // Shared with every check; closed by Close, so a check's dialog never outlives the window.
    std::shared_ptr<UpdateDialogChannel> FUpdateDialogChannel = std::make_shared<UpdateDialogChannel>(this);
};
