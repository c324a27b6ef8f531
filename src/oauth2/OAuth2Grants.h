#pragma once

#include <QString>
#include <functional>

// What this process has learnt about the grants (refresh tokens) of its accounts. Any thread.

// A refresh token the provider answered invalid_grant: revoked, expired or otherwise dead. Until the account
// is signed in again (a new token) the checks do not send it again: each would only be refused once more.
// Kept for the life of the process, by a digest of the token.
void NoteRefusedGrant(const QString& refreshToken, const QString& reason);
// Why the token was refused (the provider's error text); empty when it was not.
QString RefusedGrantReason(const QString& refreshToken);

// A token answer that carried a new refresh token: the old one is to be replaced by it in every account
// that holds it, and saved at once. The programs set the handler that does so; it runs on the thread of the
// token request and must only hand the pair on (queue it, post it). Without a handler the pair is only
// logged (as a fact, never the tokens).
using TRotatedRefreshTokenHandler = std::function<void(const QString& oldToken, const QString& newToken)>;
// Sets (or with an empty function removes) the handler; returns the one it replaces.
TRotatedRefreshTokenHandler SetRotatedRefreshTokenHandler(TRotatedRefreshTokenHandler handler);
void NoteRotatedRefreshToken(int provider, const QString& oldToken, const QString& newToken);
