/*
 * Exports and imports the mailbox accounts through file dialogs, and reports each outcome in a
 * message box. Export refuses an empty account list, asks for a file and hands it to
 * ExportAccounts. Import checks RefuseWhileUpdating before its dialogs and again after them. It
 * prepares a TAccountsImport, asks before replacing existing accounts, writes a backup and only
 * then runs the import. It then emits AccountsReplaced and SettingsReplaced and has the writer
 * sync the settings. A failed run still emits AccountsReplaced, so listeners read the accounts
 * again.
 */
#include "ui/main/AccountsTransfer.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/ImportExport.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <optional>

namespace {

// The first filter, .qiv, is preselected, and saving adds qiv as the default suffix.
const QStringList kFileFilters{QStringLiteral("QIV Files (*.qiv)"), QStringLiteral("JSON Files (*.json)"),
                               QStringLiteral("All Files (*)")};

// Qt's own dialog takes a file name in a folder that does not exist; a save there could only fail.
class TAccountsFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

protected:
    // When saving into a folder that does not exist, the method shows a warning and returns
    // without calling the base accept, so the dialog stays open for another choice. Opening goes
    // straight to the base accept.
    void accept() override {
        const QString folder = QFileInfo(selectedFiles().value(0)).absolutePath();
        if (acceptMode() == AcceptSave && !QFileInfo(folder).isDir()) {
            QMessageBox::warning(this, windowTitle(),
                                 "The folder " + folder + " does not exist.\r\nChoose an existing folder.");
            return;
        }
        QFileDialog::accept();
    }
};

// The chosen file, or empty when the user cancels.
QString chooseFile(QWidget* parent, QFileDialog::AcceptMode mode, const QString& title,
                   const QString& start) {
    TAccountsFileDialog dialog(parent, title, start);
    dialog.setAcceptMode(mode);
    // Saving asks before it overwrites a file and needs an existing folder; opening needs an existing file.
    dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(kFileFilters);
    dialog.selectNameFilter(kFileFilters.first());
    if (mode == QFileDialog::AcceptSave) {
        dialog.setDefaultSuffix(QStringLiteral("qiv"));
        // When saving, the default export path fills in the file name field.
        dialog.selectFile(start);
    }
    // Callers treat the empty string as a cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

void tell(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, QStringLiteral("Qiv2"), text);
}

} // namespace

// The window is the QObject parent, so this object is deleted with it. The refresh controller and
// settings writer are held by reference and must live at least as long.
TAccountsTransfer::TAccountsTransfer(QWidget* window, TRefreshController& refresh, TSettingsWriter& writer)
    : QObject(window), FWindow(window), FRefresh(refresh), FWriter(writer) {}

void TAccountsTransfer::Export() {
    try {
        if (MailAccounts.IsEmpty()) {
            tell(FWindow, QStringLiteral("No mailbox accounts to export."));
            return;
        }
        const QString file = chooseFile(FWindow, QFileDialog::AcceptSave,
                                        QStringLiteral("Export Mailbox Accounts"), GetDefaultExportPath());
        if (file.isEmpty())
            return;
        // The inner catch reports an export failure without logging it again. The outer catch logs
        // any other error, such as one from GetDefaultExportPath.
        try {
            ExportAccounts(file); // logs its outcome, "Export failed: " included
        } catch (const std::exception& e) {
            tell(FWindow, "Export failed: " + ExceptionMessage(e));
            return;
        }
        tell(FWindow, "Mailbox accounts exported successfully to:\r\n" + file);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Export error: " + message, TLogLevel::Error);
        tell(FWindow, "Export error: " + message);
    }
}

void TAccountsTransfer::Import() {
    // A refresh's results must land on the accounts they were checked for.
    if (FRefresh.RefuseWhileUpdating())
        return;
    QString file;
    std::optional<TAccountsImport> import;
    try {
        file = chooseFile(FWindow, QFileDialog::AcceptOpen, QStringLiteral("Import Mailbox Accounts"),
                          GetDefaultImportFolder());
        if (file.isEmpty())
            return;
        // The file may have been removed between the choice and this check.
        if (!QFileInfo::exists(file)) {
            tell(FWindow, "Selected file does not exist: " + file);
            return;
        }
        import.emplace(file, GetAccountsFilePath());
        const int replaced = import->ReplacedCount();
        // The question defaults to No, and any answer other than Yes ends the import unchanged.
        if (replaced > 0 &&
            QMessageBox::question(FWindow, QStringLiteral("Qiv2"),
                                  "This will replace your current " + QString::number(replaced) +
                                      " mailbox account(s). Continue?",
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
        // The refresh timer runs on while the dialogs are open.
        if (FRefresh.RefuseWhileUpdating())
            return;
        // A backup is written only when existing accounts would be replaced.
        if (replaced > 0)
            import->WriteBackup();
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        LogMessage("Import error: " + message, TLogLevel::Error);
        tell(FWindow, "Import error: " + message);
        return;
    }
    try {
        // import is always engaged here, because every earlier path that did not set it has
        // already returned.
        const int imported = import->Run();
        emit AccountsReplaced();
        // The imported settings, shown at once and with the autostart entry to match.
        emit SettingsReplaced();
        FWriter.SyncSettings();
        tell(FWindow,
             "Successfully imported " + QString::number(imported) + " mailbox accounts from:\r\n" + file);
    } catch (const std::exception& e) {
        // The sentence about the restored backup depends only on Backup() being non-empty.
        emit AccountsReplaced();
        QString message = "Import failed: " + ExceptionMessage(e);
        if (!import->Backup().isEmpty())
            message += QStringLiteral("\r\nPrevious accounts have been restored from backup.");
        tell(FWindow, message);
    }
}
