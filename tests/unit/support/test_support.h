#pragma once
// Small helpers shared by the tests: temporary folders, running a coroutine
// on a loop, scoped environment variables and a fresh in-memory keychain.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "services/settings_file.h"
#include "storage/keychain.h"
#include "storage/secure_key_store.h"
#include "util/async.h"

namespace vex::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vex-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::string str() const { return _path.string(); }

private:
    std::filesystem::path _path;
};

// Runs the loop until this coroutine is done; work it started (a listening
// server, timers) stays queued for later calls.
template <class T>
T run(asio::io_context& io, Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(asio::io_context& io, Task<void> task) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
}

// Sets (or, given nullptr, unsets) an environment variable and restores the
// previous state when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (_old) setenv(_name.c_str(), _old->c_str(), 1);
        else unsetenv(_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Puts this keychain in place of the user's and forgets cached keys, as a
// new process would start.
template <class K>
std::shared_ptr<K> installKeychain(std::shared_ptr<K> keychain) {
    SecureKeyStore::setKeychain(keychain);
    SecureKeyStore::resetCacheForTests();
    return keychain;
}

// A TCP port that was free on every address a moment ago (and so is nobody's
// listening port on loopback either).
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A fresh in-memory keychain, installed as above.
inline std::shared_ptr<Keychain> installMemoryKeychain() { return installKeychain(makeMemoryKeychain()); }

// The settings as the setup wizard leaves them: a folder, a port, onboarded.
inline void saveOnboarded(PreferencesStore& prefs, const std::string& folder, bool localOnly, int port) {
    AppSettings settings = loadSettings(prefs);
    settings.allowedRoot = folder;
    settings.port = port;
    settings.onboarded = true;
    settings.localOnly = localOnly;
    saveSettings(prefs, settings);
}

}  // namespace vex::test
