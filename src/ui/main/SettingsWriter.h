#pragma once

#include <QObject>
#include <QString>

class IAutostartEntry;
class TRefreshStatus;

// Saving: the accounts file with the settings in it, and the desktop's autostart entry made to match the
// setting. A failed save is logged and shown: in the status bar until a save succeeds, and the first of a
// run of failures also in a message box.
class TSettingsWriter : public QObject {
public:
    // autostart: none where the desktop has no autostart list. window: the message boxes' parent.
    TSettingsWriter(IAutostartEntry* autostart, TRefreshStatus& status, QWidget* window);

    void SyncAutostart();
    // The settings that live outside the accounts file (the autostart entry), made to match.
    void SyncSettings();
    // Before a refresh, when hiding in the tray and at the end: a failure does not stop the caller.
    void SaveAccountsAndSettings();
    // The accounts file written by a command or a settings change; a failure is also told in a box.
    void WriteAccountsFile();
    // The window is going: from now on a failed save is only logged.
    void Close() { FClosing = true; }

private:
    // A save's failure stays in the status bar until a save succeeds (failure empty); with box, the first
    // failure of a run of them is also told in a message box.
    void ShowSaveOutcome(const QString& failure, bool box);

    IAutostartEntry* FAutostart;
    TRefreshStatus& FStatus;
    QWidget* FWindow;
    // The last save of the accounts file failed: the file holds an older state than memory.
    bool FSaveFailing = false;
    bool FClosing = false;
};
