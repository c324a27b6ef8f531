#pragma once

#include "oauth2/OAuth2Grants.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QTextStream>
#include <mutex>

// Keeps the refresh tokens that providers replace while a qiv2-cli command runs: each new one goes into the
// accounts file (in keyring mode into the keyring) as soon as the command's thread gets to it, given to the
// file as it is then (read again), in place of the old one and nothing else. While it lives it is the
// process's rotated-token handler.
class TKeepRotatedTokens {
public:
    TKeepRotatedTokens(const QString& accountsPath, QTextStream& err);
    // Saves what is left.
    ~TKeepRotatedTokens();
    TKeepRotatedTokens(const TKeepRotatedTokens&) = delete;
    TKeepRotatedTokens& operator=(const TKeepRotatedTokens&) = delete;

    // On the command's thread (it loads and saves MailAccounts and TheSettings): saves what has come in.
    void Save();

private:
    const QString FPath;
    QTextStream& FErr;
    std::mutex FLock;
    QList<QPair<QString, QString>> FPending; // old token, new token
    TRotatedRefreshTokenHandler FPrevious;
};
