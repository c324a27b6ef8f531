#include "oauth2/OAuth2Grants.h"

#include "log/LogHelper.h"
#include "oauth2/OAuth2Helper.h"

#include <QCryptographicHash>
#include <QHash>
#include <mutex>

namespace {

std::mutex gLock;
QHash<QByteArray, QString> gRefused; // by the token's digest: no further copy of a secret is kept
TRotatedRefreshTokenHandler gRotated;

QByteArray digest(const QString& token) {
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

void NoteRefusedGrant(const QString& refreshToken, const QString& reason) {
    if (refreshToken.isEmpty())
        return;
    std::lock_guard lock(gLock);
    gRefused.insert(digest(refreshToken), reason);
}

QString RefusedGrantReason(const QString& refreshToken) {
    if (refreshToken.isEmpty())
        return QString();
    std::lock_guard lock(gLock);
    return gRefused.value(digest(refreshToken));
}

TRotatedRefreshTokenHandler SetRotatedRefreshTokenHandler(TRotatedRefreshTokenHandler handler) {
    std::lock_guard lock(gLock);
    std::swap(gRotated, handler);
    return handler;
}

void NoteRotatedRefreshToken(int provider, const QString& oldToken, const QString& newToken) {
    TRotatedRefreshTokenHandler handler;
    {
        std::lock_guard lock(gLock);
        handler = gRotated;
    }
    LogMessage(OAuth2ProviderName(provider) + " sent a new refresh token" +
               (handler ? QStringLiteral("; it replaces the stored one")
                        : QStringLiteral("; nothing here keeps it")));
    if (handler)
        handler(oldToken, newToken);
}
