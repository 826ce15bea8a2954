#include "key_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "console_text.h"
#include "one_shot.h"
#include "password_prompt.h"
#include "node/folder_recovery.h"
#include "services/preferences_store.h"
#include "services/settings_file.h"
#include "services/storage_service.h"
#include "storage/blob_backend_settings.h"
#include "storage/folder_keys.h"
#include "storage/key_backup.h"
#include "storage/storage_folder_lock.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex::cli {

namespace fs = std::filesystem;

namespace {

// A passphrase that wipes itself.
struct Passphrase {
    std::string text;
    ~Passphrase() { sodium_memzero(text.data(), text.size()); }
};

std::string askOnTerminal(const char* prompt) {
    files::OwnedFd tty{::open("/dev/tty", O_RDWR | O_CLOEXEC)};
    if (tty.fd < 0) throw StateError("нет терминала, чтобы спросить парольную фразу: укажите --passphrase-file ФАЙЛ");
    return askHiddenLine(tty.fd, prompt);
}

void readPassphrase(const KeyCommandOptions& options, bool twice, Passphrase& out) {
    if (options.passphraseFile) {
        std::ifstream in(*options.passphraseFile);
        if (!in) throw StateError("не удалось прочитать файл с парольной фразой: " + *options.passphraseFile);
        std::getline(in, out.text);
        dropLineEnd(out.text);
    } else {
        out.text = askOnTerminal("Парольная фраза: ");
        if (twice) {
            Passphrase again{askOnTerminal("Ещё раз: ")};
            if (again.text != out.text) throw StateError("парольные фразы не совпадают; файл не записан");
        }
    }
    if (out.text.empty()) throw StateError("парольная фраза не может быть пустой");
}

std::optional<std::string> folderOf(const KeyCommandOptions& options) {
    if (options.root) return options.root;
    PreferencesStore prefs = options.settings ? PreferencesStore(*options.settings) : PreferencesStore();
    const AppSettings settings = loadSettings(prefs);
    if (settings.allowedRoot && !settings.allowedRoot->empty()) return *settings.allowedRoot;
    return std::nullopt;
}

Task<void> exportKeys(KeyCommandOptions options) {
    const std::string root = folderOf(options).value_or(StorageService::defaultStoragePath());
    // Checked again when the file is written; asked here first so that nobody
    // types a passphrase twice for a file that cannot be written.
    if (fs::exists(fs::symlink_status(options.file)))
        throw StateError("файл уже существует: " + options.file + "; выберите другое имя");
    Passphrase passphrase;
    readPassphrase(options, true, passphrase);
    const NodeSecrets secrets = co_await exportKeysToFile(root, options.file, passphrase.text);
    say("Ключи сохранены в " + options.file + " (ключ базы данных: " + (secrets.metaDbKey ? "да" : "нет") +
        ", ключ личности: да, секретный ключ S3: " + (secrets.s3SecretKey ? "да" : "нет") +
        "). Храните файл и парольную фразу отдельно от этого компьютера.\n");
}

Task<void> importKeys(KeyCommandOptions options) {
    Passphrase passphrase;
    readPassphrase(options, false, passphrase);
    const auto folder = folderOf(options);
    const std::string root = folder.value_or(StorageService::defaultStoragePath());
    // Keys change under no running node: it would close its database with the old key.
    std::optional<StorageFolderLock> lock;
    if (folder || fs::exists(root)) lock.emplace(root);
    const int written = co_await importKeysFromFile(root, options.file, passphrase.text, options.replace);
    if (written == 0)
        say("Эти ключи уже на месте; ничего не изменено.\n");
    else
        say("Ключи из резервной копии записаны (" + std::to_string(written) +
            "). Запустите узел: папка хранилища откроется с прежними подключёнными телефонами.\n");
}

Task<void> recover(KeyCommandOptions options) {
    PreferencesStore prefs = options.settings ? PreferencesStore(*options.settings) : PreferencesStore();
    const AppSettings settings = loadSettings(prefs);
    StorageConfig config;
    config.root = folderOf(options).value_or(StorageService::defaultStoragePath());
    config.blobBackend = settings.blobBackend;
    if (config.blobBackend.isS3()) {
        // The bucket's secret went with the keychain too; the environment may bring it back.
        auto stored = co_await loadS3SecretKey(config.root);
        const char* given = std::getenv("AWS_SECRET_ACCESS_KEY");
        if (!stored || stored->empty()) {
            if (!given || !*given)
                throw StateError("секретный ключ S3 не найден в связке ключей: задайте его переменной "
                                 "AWS_SECRET_ACCESS_KEY или импортируйте резервную копию ключей");
            co_await saveS3SecretKey(config.root, given);
        }
    }
    say(recoveryReportText(co_await recoverFolder(config)) + "\n");
}

}  // namespace

int runKeyCommand(const KeyCommandOptions& options) {
    if (options.command == "export-keys") return runOneShot(exportKeys(options));
    if (options.command == "import-keys") return runOneShot(importKeys(options));
    return runOneShot(recover(options));
}

}  // namespace vex::cli
