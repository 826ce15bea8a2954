#pragma once
// Access to the operating system's keychain: named text items of this
// application. Calls block (they may wait on a D-Bus round trip), so callers
// on the node loop offload them.
#include <memory>
#include <optional>
#include <string>

namespace vex {

class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's value, or absent when no such item exists. Throws on keychain errors.
    virtual std::optional<std::string> read(const std::string& name) = 0;
    // Creates or replaces the item. Throws on keychain errors.
    virtual void write(const std::string& name, const std::string& value) = 0;
};

// The Secret Service (libsecret) keychain of the user's session.
std::shared_ptr<Keychain> makeSecretServiceKeychain();
// A keychain that lives in memory only (unit tests).
std::shared_ptr<Keychain> makeMemoryKeychain();

}  // namespace vex
