#pragma once

#include <QString>
#include <QtGlobal>

// Which secret an item holds: an account's password or refresh token, or the reveal-protection password.
enum class TSecretKind { Password, RefreshToken, RevealProtection };

// One secret's place in a secret store. Host, port and user name the account; the protection password has
// none of them.
struct TSecretId {
    TSecretKind Kind = TSecretKind::Password;
    QString Host;
    qint32 Port = 0;
    QString User;

    // What finds the item again: kind, user, host and port, never the secret.
    QString Key() const;
    // What a person sees in the keyring manager.
    QString Label() const;
    bool operator==(const TSecretId&) const = default;
};

enum class TSecretReadResult { Found, Missing, Locked, Unavailable, Failed };

struct TSecretRead {
    TSecretReadResult Result = TSecretReadResult::Missing;
    QString Value;
    QString Error; // why it could not be read; never holds the secret
};

// A store of secrets outside the accounts file: the desktop keyring. Calls block until the store answered
// (the desktop may ask the user to unlock it first) and run on the thread that owns the accounts.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // Why the store cannot be used here (no session bus, no Secret Service); empty when it can.
    virtual QString Unavailable() = 0;
    virtual TSecretRead Read(const TSecretId& id) = 0;
    // Throw TQiv2Error. Removing an item that is not there is no error.
    virtual void Write(const TSecretId& id, const QString& secret) = 0;
    virtual void Remove(const TSecretId& id) = 0;
};
