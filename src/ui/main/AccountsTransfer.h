#pragma once

#include <QObject>

class QWidget;
class TRefreshController;
class TSettingsWriter;

// Export and import of whole accounts files, with their file dialogs and answers. GUI thread.
class TAccountsTransfer : public QObject {
    Q_OBJECT
public:
    // window: the dialogs' parent. An import is refused while a refresh runs.
    TAccountsTransfer(QWidget* window, TRefreshController& refresh, TSettingsWriter& writer);

    void Export();
    void Import();

signals:
    // The accounts in memory were replaced (also by a failed import, which restores the previous ones).
    void AccountsReplaced();
    // An import brought its settings: the controls show them before the autostart entry is made to match.
    void SettingsReplaced();

private:
    QWidget* FWindow;
    TRefreshController& FRefresh;
    TSettingsWriter& FWriter;
};
