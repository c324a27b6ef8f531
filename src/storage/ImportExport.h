#pragma once

#include <QString>

// Writes TheSettings and MailAccounts to a chosen file. An existing file there is first copied to
// path + ".backup." + time stamp (a failed backup is only logged). Logs the outcome; throws TQiv2Error
// when the file cannot be written.
void ExportAccounts(const QString& path);

// Before an import replaces them: TheSettings and MailAccounts saved to GetAccountsFilePath() + ".backup." +
// time stamp. Returns the backup's path, or empty when it could not be written (logged as a warning: the
// import goes on without it).
QString BackupAccountsBeforeImport();
