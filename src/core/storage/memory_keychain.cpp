#include <map>

#include "storage/keychain.h"

namespace vex {
namespace {

// Callers await each keychain call before the next, so the map needs no lock.
class MemoryKeychain final : public Keychain {
public:
    std::optional<std::string> read(const std::string& name) override {
        auto it = _items.find(name);
        if (it == _items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& name, const std::string& value) override { _items[name] = value; }

private:
    std::map<std::string, std::string> _items;
};

}  // namespace

std::shared_ptr<Keychain> makeMemoryKeychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace vex
