#pragma once

#include "model/MailAccountClass.h"
#include "storage/SecretStore.h"

#include <memory>

// Where the secrets of the accounts live. "file": scrambled in the accounts file (the default). "keyring":
// one item per secret in the desktop keyring, and the accounts file holds them empty. Chosen by [Secrets]
// Store in qiv2.conf.
bool SecretsInKeyring();

// The desktop keyring, installed by the programs at start; without one the keyring store is unavailable.
void SetKeyringStore(std::shared_ptr<ISecretStore> store);
// Why the keyring cannot be used here; empty when it can.
QString KeyringUnavailableReason();

// The accounts file's side of the keyring store (keyring mode only). After a load: fills the secret fields
// the file left empty from the keyring; an item that cannot be read leaves the field empty and is noted for
// SecretProblem.
void ReadSecretsFromKeyring();
// Before the accounts file is written: stores every secret that changed. Throws TQiv2Error, so that the
// file is not written without secrets the keyring did not take.
void StoreSecretsInKeyring();
// After the accounts file is written: removes the items no account uses any more (deleted accounts, changed
// host, port or user, cleared secrets). Failures are only logged.
void RemoveUnusedKeyringItems();

// Why an account's check cannot run: the secret it logs in with is in a keyring that could not be read.
// Empty when it can run. Any thread.
QString SecretProblem(const TMailAccount& account, bool oauth);
// Before a refresh: reads again the items a locked keyring kept back, so the desktop asks to unlock again.
void RetryLockedSecrets();
// Throws TQiv2Error when secrets that exist could not be read (locked or unreachable keyring): an export
// would lose them.
void RequireReadableSecrets();

// Sets [Secrets] Store in qiv2.conf (every other line stays as the user wrote it) and reloads the
// configuration. Moves nothing: SwitchSecretsStore does. Throws TQiv2Error.
void WriteSecretsStoreSetting(bool keyring);

// The keyring's half of a move into it: writes every secret there and returns the items written. On a
// failure the items written on the way are removed again. Throws TQiv2Error.
QList<TSecretId> CopySecretsIntoKeyring();
// Removes the given items (a move that could not finish). Failures are only logged.
void RemoveKeyringItems(const QList<TSecretId>& ids);
// After a move back into the file: removes every item this run knows in the keyring and forgets the ones
// that could not be read. Returns how many items it removed; failures are only logged.
int EmptyKeyring();
