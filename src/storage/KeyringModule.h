#pragma once

#include "storage/SecretStore.h"

#include <QString>
#include <memory>

// The module's one exported function: a new store of its own, owned by the caller. The name carries the
// version of ISecretStore it was built against.
#define QIV2_KEYRING_ENTRY qiv2_keyring_store_v1

// The desktop keyring through the module beside the programs (in their private library folder), loaded at
// the first call of any of its functions: a program that never asks the keyring never loads it. A module
// that cannot be loaded makes the keyring unavailable, with the reason.
std::shared_ptr<ISecretStore> KeyringModuleStore();
// Where the programs look for the module.
QString KeyringModulePath();
