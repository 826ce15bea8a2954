#pragma once
// Whether this computer holds the keys that a storage folder's data needs,
// and the node's secrets as one value for a backup and its import.
//
// A folder carried to a new computer, a reinstalled system or a reset login
// keyring leave data behind without its keys. Making new keys then would put
// an empty database and a new identity over data that a key backup could
// still open, so each such state stops the start with its own words and the
// way out (a key backup's import, or recovery by adoption).
//
// Node loop only (keychain calls are offloaded); nothing here writes unless
// its name says it stores.
#include <optional>
#include <string>

#include "storage/key_backup.h"
#include "util/async.h"
#include "util/errors.h"

namespace vex {

enum class KeyProblem {
    DatabaseKeyMissing,        // no database key, but an encrypted database
    KeyDoesNotOpen,            // a database key that does not decrypt the database
    IdentityMissing,           // no identity seed, but a database
    KeysMissing,               // neither, but a database or blobs
    KeyFileMissing,            // plaintext key mode: no keys.json, but a database
    KeyFileDamaged,            // plaintext key mode: keys.json cannot be read
    EncryptedWithoutKeychain,  // plaintext key mode, but the database is encrypted
};

// The words a person reads (console, control socket, desktop): what is
// missing and the way out. Russian, lower case first (follows "Ошибка: ").
Text keyProblemText(KeyProblem problem);

class KeyStateError : public StateError {
public:
    explicit KeyStateError(KeyProblem problem) : StateError(keyProblemText(problem)), problem(problem) {}
    KeyProblem problem;
};

// The state of root and the stored keys, without writing anything. Does not
// try the key on the database (KeyDoesNotOpen comes from opening it).
Task<std::optional<KeyProblem>> diagnoseFolderKeys(std::string root);
// Throws KeyStateError for a problem that diagnoseFolderKeys finds.
Task<void> checkFolderKeys(std::string root);

// The secrets stored now (keychain, or the plaintext mode's files under root).
// KeyStateError(KeysMissing) when there is no identity to back up.
Task<NodeSecrets> readNodeSecrets(std::string root);

// Puts secrets where this computer keeps them. A stored secret that differs
// is replaced only with replace; otherwise StateError naming what differs,
// and nothing is written. Returns how many secrets were written (equal ones
// are left alone). A database key in the plaintext mode is not written.
Task<int> storeNodeSecrets(std::string root, NodeSecrets secrets, bool replace);

// The backup file of root's keys, sealed with passphrase (mode 0600, written
// atomically). StateError for an existing file (never overwritten) and when
// there are no keys; the file system's error for an unwritable target. The
// key derivation runs offloaded. Returns what was written.
Task<NodeSecrets> exportKeysToFile(std::string root, std::string file, std::string passphrase);
// Opens a backup file (offloaded) and stores its secrets as storeNodeSecrets
// does. KeyBackupError for a file that is not a backup, is damaged, too new,
// or a wrong passphrase; nothing is written then.
Task<int> importKeysFromFile(std::string root, std::string file, std::string passphrase, bool replace);

}  // namespace vex
