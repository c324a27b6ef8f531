#pragma once

#include "storage/SecretStore.h"

// The desktop keyring over the Secret Service (GNOME Keyring, KeePassXC) or KWallet, through QtKeychain.
// An item's label is TSecretId::Label(); QtKeychain files it under the attributes "server" (the label) and
// "user" (TSecretId::Key()).
class TKeychainSecretStore : public ISecretStore {
public:
    QString Unavailable() override;
    TSecretRead Read(const TSecretId& id) override;
    void Write(const TSecretId& id, const QString& secret) override;
    void Remove(const TSecretId& id) override;
};
