/*
 * Writes the accounts file and keeps the autostart entry in step with TheSettings.autoStart,
 * reporting each save's outcome through ShowSaveOutcome. The two save paths differ in how they
 * report a failure: SaveAccountsAndSettings shows a box only for the first of consecutive
 * failures, and WriteAccountsFile shows one for every failure. FSaveFailing carries a run of
 * failures from one call to the next. After Close, ShowSaveOutcome no longer touches the status
 * bar or shows its box.
 */
#include "ui/main/SettingsWriter.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "platform/Autostart.h"
#include "storage/AccountsFile.h"
#include "ui/main/RefreshStatus.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

TSettingsWriter::TSettingsWriter(IAutostartEntry* autostart, TRefreshStatus& status, QWidget* window)
    : QObject(window), FAutostart(autostart), FStatus(status), FWindow(window) {}

void TSettingsWriter::SyncAutostart() {
    // Without an entry object there is nothing to sync.
    if (!FAutostart)
        return;
    try {
        // A failed sync is logged here and not rethrown, so the save that follows it still
        // happens.
        FAutostart->Sync(GetAutostartValueName(), QCoreApplication::applicationFilePath(),
                         TheSettings.autoStart);
    } catch (const std::exception& e) {
        LogMessage("Windows autostart sync failed: " + ExceptionMessage(e), TLogLevel::Warn);
    }
}

void TSettingsWriter::SyncSettings() {
    try {
        SyncAutostart();
    } catch (const std::exception& e) {
        LogMessage("Error syncing settings: " + ExceptionMessage(e), TLogLevel::Warn);
    }
}

void TSettingsWriter::SaveAccountsAndSettings() {
    try {
        SyncSettings();
        // The file is written only after the sync; a throw from it skips the success note and goes
        // to the catch.
        SaveAccountsToFile(GetAccountsFilePath());
        LogMessage(QStringLiteral("Accounts and settings saved successfully"));
        ShowSaveOutcome(QString(), false);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Error saving accounts and settings: " + message, TLogLevel::Error);
        // The caller goes on (a refresh runs on the accounts in memory); the file keeps its last state. The
        // timer saves at every refresh: one box for a run of failures, the status bar for all of them.
        ShowSaveOutcome(message, true);
    }
}

void TSettingsWriter::WriteAccountsFile() {
    try {
        SaveAccountsToFile(GetAccountsFilePath());
        // Success clears a save-failure note left by an earlier save.
        ShowSaveOutcome(QString(), false);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Error saving accounts file: " + message, TLogLevel::Error);
        // box is false because this path shows its own box below for every failure.
        ShowSaveOutcome(message, false);
        QMessageBox::warning(FWindow, QStringLiteral("Qiv2"), "Could not save the accounts file: " + message);
    }
}

void TSettingsWriter::ShowSaveOutcome(const QString& failure, bool box) {
    // Once the window is closing, a failure is only logged.
    if (FClosing)
        return;
    const QString notSaved = QStringLiteral("Could not save the accounts file: ");
    if (failure.isEmpty()) {
        // The note is cleared only if it is still a save-failure note, so a later note, such as a
        // refused command, stays.
        if (FSaveFailing && FStatus.Note().startsWith(notSaved))
            FStatus.ClearNote();
        FSaveFailing = false;
        return;
    }
    // Example: three failing saves in a row update the note each time but show the box only for
    // the first one. After a success, the next failure shows the box again.
    const bool first = !FSaveFailing;
    FSaveFailing = true;
    FStatus.ShowNote(notSaved + failure);
    if (first && box)
        QMessageBox::warning(FWindow, QStringLiteral("Qiv2"), notSaved + failure);
}
