// The desktop keyring as a module of its own (qiv2-keyring.so), which the programs load only when they use
// the keyring: a run that keeps its secrets in the accounts file never maps QtKeychain, D-Bus and what they
// bring with them.
#include "storage/KeyringModule.h"
#include "platform/KeychainSecretStore.h"

extern "C" Q_DECL_EXPORT ISecretStore* QIV2_KEYRING_ENTRY() {
    return new TKeychainSecretStore;
}
