#pragma once

// Moves every secret into the keyring (or back into the file) and then rewrites the accounts file and
// [Secrets] Store. On any failure nothing changes: the file and qiv2.conf stay as they were and items
// written on the way are removed again. Throws TQiv2Error.
void SwitchSecretsStore(bool toKeyring);
