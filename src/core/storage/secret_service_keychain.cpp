#include <libsecret/secret.h>

#include <string>

#include "storage/keychain.h"
#include "util/errors.h"

namespace vex {
namespace {

// Items are found by these attributes: the application and the item name.
// There is no per-user account attribute: every item lives in the user's own
// session keychain, so all of them share that one account.
const SecretSchema kSecretSchema = {
    "org.vex.Storage",
    SECRET_SCHEMA_NONE,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

constexpr const char* kApplication = "vex-storage";

// The message says what failed and why; it never carries an item's value.
[[noreturn]] void fail(const char* action, const std::string& name, GError* error) {
    std::string reason = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw StateError(std::string("keychain ") + action + " of " + name + " failed: " + reason);
}

class SecretServiceKeychain final : public Keychain {
public:
    std::optional<std::string> read(const std::string& name) override {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(&kSecretSchema, nullptr, &error, "application", kApplication,
                                                   "name", name.c_str(), nullptr);
        if (error) {
            if (value) secret_password_free(value);
            fail("read", name, error);
        }
        if (!value) return std::nullopt;
        std::string out(value);
        secret_password_free(value);  // wipes the copy libsecret handed us
        return out;
    }

    void write(const std::string& name, const std::string& value) override {
        GError* error = nullptr;
        const std::string label = "VEX Storage " + name;
        // Storing with the same attributes replaces an existing item.
        gboolean ok = secret_password_store_sync(&kSecretSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "application", kApplication, "name",
                                                 name.c_str(), nullptr);
        if (!ok || error) fail("write", name, error);
    }
};

}  // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vex
