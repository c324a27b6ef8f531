#include "storage/ImportExport.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "storage/SafeFileWrite.h"

#include <QFileInfo>

void ExportAccounts(const QString& path) {
    if (QFileInfo::exists(path)) {
        const QString backup = path + ".backup." + FileTimeStamp();
        try {
            CopyFileOwnerOnly(path, backup);
            LogMessage("Created backup: " + backup);
        } catch (const std::exception& e) {
            LogMessage("Warning: Could not create backup - " + ExceptionMessage(e), TLogLevel::Warn);
        }
    }
    try {
        SaveAccountsToFile(path);
        LogMessage("Successfully exported " + QString::number(MailAccounts.Count()) +
                   " accounts to: " + path);
    } catch (const std::exception& e) {
        LogMessage("Export failed: " + ExceptionMessage(e), TLogLevel::Error);
        throw;
    }
}

QString BackupAccountsBeforeImport() {
    const QString accounts = GetAccountsFilePath();
    const QString backup = accounts + ".backup." + FileTimeStamp();
    try {
        if (accounts.isEmpty())
            throw TQiv2Error(DataFolderProblem());
        SaveAccountsToFile(backup);
    } catch (const std::exception& e) {
        LogMessage("Warning: Could not create backup - " + ExceptionMessage(e), TLogLevel::Warn);
        return QString();
    }
    LogMessage("Created backup of current accounts: " + backup);
    return backup;
}
