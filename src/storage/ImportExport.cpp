#include "storage/ImportExport.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/SafeFileWrite.h"

#include <QFileInfo>
#include <QStandardPaths>

QString GetDefaultImportFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString GetDefaultExportPath() {
    return GetDefaultImportFolder() + "/mailboxes_export_" + FileTimeStamp() + ".qiv";
}

void ExportAccounts(const QString& path) {
    if (QFileInfo::exists(path)) {
        try {
            const QString backup = CopyToNewFileOwnerOnly(path, path + ".backup." + FileTimeStamp());
            LogMessage("Created backup: " + backup);
        } catch (const std::exception& e) {
            LogMessage("Warning: Could not create backup - " + ExceptionMessage(e), TLogLevel::Warn);
        }
    }
    try {
        WriteAccountsWithSecrets(path);
        LogMessage("Successfully exported " + QString::number(MailAccounts.Count()) +
                   " accounts to: " + path);
    } catch (const std::exception& e) {
        LogMessage("Export failed: " + ExceptionMessage(e), TLogLevel::Error);
        throw;
    }
}

TAccountsImport::TAccountsImport(QString source, QString accountsPath)
    : FSource(std::move(source)), FAccountsPath(std::move(accountsPath)), FSettingsBefore(TheSettings),
      FAccountsBefore(MailAccounts) {}

QString TAccountsImport::WriteBackup() {
    QString backup;
    try {
        if (FAccountsPath.isEmpty())
            throw TQiv2Error(DataFolderProblem());
        // Always with the secrets scrambled in it, whatever the store: the save after the import removes
        // the keyring items no imported account uses, and this file is then the only place they are kept.
        backup = WriteNewFileOwnerOnly(FAccountsPath + ".backup." + FileTimeStamp(),
                                       SerializeAccounts(FSettingsBefore, FAccountsBefore.Items(), true));
    } catch (const std::exception& e) {
        FBackupProblem = ExceptionMessage(e);
        LogMessage("Warning: Could not create backup - " + FBackupProblem, TLogLevel::Warn);
        return QString();
    }
    LogMessage("Created backup of current accounts: " + backup);
    FBackup = backup;
    return backup;
}

int TAccountsImport::Run() {
    try {
        // The reader only logs what it cannot use; here that is a failed import, not an empty one.
        if (LoadAccountsFromFile(FSource) != TLoadResult::Loaded)
            throw TQiv2Error(LastLoadReport().Problem);
        if (LastLoadReport().NotAnAccountsFile)
            throw TQiv2Error(
                QStringLiteral("Not an accounts file: it holds neither \"Settings\" nor \"Accounts\""));
        const int imported = int(MailAccounts.Count());
        SaveAccountsToFile(FAccountsPath);
        LogMessage("Successfully imported " + QString::number(imported) + " accounts from: " + FSource);
        return imported;
    } catch (const std::exception& e) {
        const QString reason = ExceptionMessage(e);
        LogMessage("Import failed: " + reason, TLogLevel::Error);
        // What the backup file holds, and also what there was without one (no accounts, or no backup
        // written): the reveal-protection password and the other settings included.
        TheSettings = FSettingsBefore;
        MailAccounts = FAccountsBefore;
        if (!FBackup.isEmpty())
            LogMessage(QStringLiteral("Restored backup after import failure"));
        throw TQiv2Error(reason);
    }
}
