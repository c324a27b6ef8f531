/*
 * Collects pairs of old and new refresh tokens from the process-wide handler and writes them to
 * the accounts file only when Save runs on the command's thread. The handler only appends under
 * the lock. Save takes the whole queue, reloads the file, puts each new token in place of its old
 * one and saves. The destructor puts the previous handler back before its last Save, so later
 * rotations go to that handler rather than to this object.
 */
#include "cli/RotatedTokens.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

#include <utility>

TKeepRotatedTokens::TKeepRotatedTokens(const QString& accountsPath, QTextStream& err)
    : FPath(accountsPath), FErr(err) {
    FPrevious = SetRotatedRefreshTokenHandler([this](const QString& oldToken, const QString& newToken) {
        std::lock_guard lock(FLock);
        FPending.append({oldToken, newToken});
    });
}

TKeepRotatedTokens::~TKeepRotatedTokens() {
    SetRotatedRefreshTokenHandler(std::move(FPrevious));
    Save();
}

void TKeepRotatedTokens::Save() {
    QList<QPair<QString, QString>> rotated;
    {
        std::lock_guard lock(FLock);
        // Swapping empties FPending under the lock, so the file work below runs without holding it
        // and new pairs can still queue.
        rotated.swap(FPending);
    }
    if (rotated.isEmpty())
        return;
    const auto lost = [this](const QString& why) {
        LogMessage("A new refresh token could not be saved: " + why, TLogLevel::Error);
        FErr << "qiv2-cli: a new refresh token could not be saved: " << why << Qt::endl;
    };
    // The file may have changed since the command read it: only the tokens are this change.
    const TLoadResult loaded = LoadAccountsFromFile(FPath);
    if (loaded == TLoadResult::Missing || IsUnusable(loaded)) {
        lost("cannot read the accounts file " + FPath);
        return;
    }
    int replaced = 0;
    for (const auto& [oldToken, newToken] : rotated) {
        // Every account holding the old token gets the new one, so one pair can add more than one
        // to replaced.
        for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
            TMailAccount account = MailAccounts.Get(i);
            if (account.RefreshToken != oldToken)
                continue;
            account.RefreshToken = newToken;
            MailAccounts.Set(i, account);
            ++replaced;
        }
    }
    if (replaced == 0) {
        LogMessage(QStringLiteral("No account holds the replaced refresh token any more; nothing to save"),
                   TLogLevel::Warn);
        return;
    }
    try {
        SaveAccountsToFile(FPath);
        LogMessage(QStringLiteral("Saved %1 new refresh token(s)").arg(replaced));
    } catch (const std::exception& e) {
        lost(ExceptionMessage(e));
    }
}
