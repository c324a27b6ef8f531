#include "storage/SecretsStoreSwitch.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/AccountsFile.h"
#include "storage/Secrets.h"

void SwitchSecretsStore(bool toKeyring) {
    if (toKeyring == SecretsInKeyring())
        return;
    const QString path = GetAccountsFilePath();
    // qiv2.conf first, so the save below follows the new store; back as it was when the save fails.
    auto saveUnder = [&path](bool keyring) {
        WriteSecretsStoreSetting(keyring);
        try {
            SaveAccountsToFile(path);
        } catch (const std::exception&) {
            WriteSecretsStoreSetting(!keyring);
            throw;
        }
    };
    auto fail = [](const QString& what, const std::exception& e) {
        const QString message = "Could not move the passwords " + what + ": " + ExceptionMessage(e);
        LogMessage(message, TLogLevel::Error);
        return TQiv2Error(message);
    };
    if (toKeyring) {
        QList<TSecretId> written;
        try {
            written = CopySecretsIntoKeyring();
            saveUnder(true);
        } catch (const std::exception& e) {
            // Items written on the way go again: the file still holds every secret.
            RemoveKeyringItems(written);
            throw fail(QStringLiteral("into the desktop keyring"), e);
        }
        LogMessage("Moved " + QString::number(written.size()) +
                   " secret(s) from the accounts file into the desktop keyring");
        return;
    }
    try {
        RetryLockedSecrets();
        RequireReadableSecrets();
        saveUnder(false);
    } catch (const std::exception& e) {
        throw fail(QStringLiteral("back into the accounts file"), e);
    }
    // The file holds every secret now; items left behind are only logged.
    const int removed = EmptyKeyring();
    LogMessage("Moved " + QString::number(removed) +
               " secret(s) from the desktop keyring back into the accounts file");
}
