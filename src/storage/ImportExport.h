#pragma once

#include "model/MailAccountClass.h"

#include <QString>

// The export file proposed to the user: Documents/mailboxes_export_yyyymmdd_hhnnss.qiv.
QString GetDefaultExportPath();
// Where the choice of a file to import starts: the Documents folder.
QString GetDefaultImportFolder();

// Writes TheSettings and MailAccounts to a chosen file, the secrets scrambled in it whatever the store. An
// existing file there is first copied to path + ".backup." + time stamp, + ".1", ".2" … when that name is
// taken (a failed backup is only logged).
// Logs the outcome; throws TQiv2Error when the file cannot be written.
void ExportAccounts(const QString& path);

// One import of a chosen file over TheSettings, MailAccounts and the accounts file. The state before it is
// kept in memory, and with accounts also in a backup file beside the accounts file, so a failed import
// never costs what the user had. Backups are never deleted.
class TAccountsImport {
public:
    TAccountsImport(QString source, QString accountsPath);

    // The number of accounts the import replaces.
    int ReplacedCount() const { return int(FAccountsBefore.Count()); }
    // Saves the state before the import, its secrets scrambled in it whatever the store, to the accounts
    // file's path + ".backup." + time stamp (+ ".1", ".2" … when that name is taken) and returns that path;
    // empty when it could not be written (logged as a warning: the import goes on without it).
    QString WriteBackup();
    const QString& Backup() const { return FBackup; }
    // Why WriteBackup failed.
    const QString& BackupProblem() const { return FBackupProblem; }
    // Reads the chosen file into TheSettings and MailAccounts and saves them to the accounts file; returns
    // the number of accounts imported. A file that cannot be used (missing, empty, not an accounts file, a
    // value of the wrong type part-way) or a failed save throws TQiv2Error with the reason, after the
    // state before the import is back in memory; the accounts file is then as it was.
    int Run();

private:
    QString FSource;
    QString FAccountsPath;
    TConfigData FSettingsBefore;
    TMailAccountList FAccountsBefore;
    QString FBackup;
    QString FBackupProblem;
};
