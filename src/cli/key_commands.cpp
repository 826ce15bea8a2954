/*
 * Runs the key commands: writing a storage folder's keys to a file under a passphrase, putting
 * them back from such a file, and recovering a folder. Each command is a coroutine that
 * runKeyCommand hands to runOneShot, returning its result as an int. All three find the folder
 * through folderOf, with the default path as the last resort. Export and import obtain the
 * passphrase before they work on the keys, and failures found here are thrown as StateError.
 */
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
    // sodium_memzero is used because a plain memset just before the memory is freed may be
    // optimised away. The destructor also runs when an exception leaves the command. It covers
    // this object's text alone, so hand the object on by reference and do not copy the string.
    ~Passphrase() { sodium_memzero(text.data(), text.size()); }
};

std::string askOnTerminal(const std::string& prompt) {
    // Opens the controlling terminal itself, not standard input, so the question still reaches the
    // user when input or output is redirected. A process without a terminal, such as a service,
    // gets the error that points to the file option.
    files::OwnedFd tty{::open("/dev/tty", O_RDWR | O_CLOEXEC)};
    if (tty.fd < 0) throw StateError(translatable("нет терминала, чтобы спросить парольную фразу: укажите "
                                                  "--passphrase-file ФАЙЛ"));
    return askHiddenLine(tty.fd, prompt.c_str());
}

// Fills the caller's object, so the phrase ends up where it will be wiped. The twice flag matters
// only for typing; a phrase from a file is not asked for again.
void readPassphrase(const KeyCommandOptions& options, bool twice, Passphrase& out) {
    if (options.passphraseFile) {
        std::ifstream in(*options.passphraseFile);
        if (!in) throw StateError(translatable("не удалось прочитать файл с парольной фразой: %1",
                                               {*options.passphraseFile}));
        // Only the first line of the file counts. An empty file leaves the text empty and is
        // refused by the check at the end.
        std::getline(in, out.text);
        dropLineEnd(out.text);
    } else {
        out.text = askOnTerminal(translate("Парольная фраза: "));
        if (twice) {
            // The second entry is a Passphrase too, so it is wiped at the end of this block even
            // when the mismatch throws.
            Passphrase again{askOnTerminal(translate("Ещё раз: "))};
            if (again.text != out.text) throw StateError(translatable("парольные фразы не совпадают; файл не записан"));
        }
    }
    if (out.text.empty()) throw StateError(translatable("парольная фраза не может быть пустой"));
}

// The folder named in the options wins and spares reading the settings; next comes the one in the
// settings, where an empty value counts as unset. nullopt means that nobody named a folder, a
// difference importKeys needs, so the default is left to the callers.
std::optional<std::string> folderOf(const KeyCommandOptions& options) {
    if (options.root) return options.root;
    PreferencesStore prefs = options.settings ? PreferencesStore(*options.settings) : PreferencesStore();
    const AppSettings settings = loadSettings(prefs);
    if (settings.allowedRoot && !settings.allowedRoot->empty()) return *settings.allowedRoot;
    return std::nullopt;
}

// The options are taken by value so that the coroutine owns them across its co_await.
Task<void> exportKeys(KeyCommandOptions options) {
    const std::string root = folderOf(options).value_or(StorageService::defaultStoragePath());
    // Checked again when the file is written; asked here first so that nobody
    // types a passphrase twice for a file that cannot be written.
    if (fs::exists(fs::symlink_status(options.file)))
        throw StateError(translatable("файл уже существует: %1; выберите другое имя", {options.file}));
    Passphrase passphrase;
    readPassphrase(options, true, passphrase);
    // The returned secrets serve only to tell which keys the file contains; their values are not
    // printed.
    const NodeSecrets secrets = co_await exportKeysToFile(root, options.file, passphrase.text);
    const std::string yes = translate("да"), no = translate("нет");
    say(fillIn(translate("Ключи сохранены в %1 (ключ базы данных: %2, ключ личности: да, секретный ключ S3: %3). "
                         "Храните файл и парольную фразу отдельно от этого компьютера."),
               {options.file, secrets.metaDbKey ? yes : no, secrets.s3SecretKey ? yes : no}) +
        "\n");
}

Task<void> importKeys(KeyCommandOptions options) {
    Passphrase passphrase;
    // Asked once: a typing mistake here spoils no file, while on export it would lock the backup
    // under an unknown phrase.
    readPassphrase(options, false, passphrase);
    const auto folder = folderOf(options);
    const std::string root = folder.value_or(StorageService::defaultStoragePath());
    // Keys change under no running node: it would close its database with the old key.
    std::optional<StorageFolderLock> lock;
    // A folder that was named is locked in any case, the default one only if it exists, so a new
    // machine without a folder can still import. The lock is held until the coroutine ends and so
    // covers the write below.
    if (folder || fs::exists(root)) lock.emplace(root);
    const int written = co_await importKeysFromFile(root, options.file, passphrase.text, options.replace);
    // Zero means that every key was already there, which counts as success.
    if (written == 0)
        say(translate("Эти ключи уже на месте; ничего не изменено.") + "\n");
    else
        say(fillIn(translate("Ключи из резервной копии записаны (%1). Запустите узел: папка хранилища откроется с "
                             "прежними подключёнными телефонами."),
                   {std::to_string(written)}) +
            "\n");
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
        // A stored key wins over the environment, which is consulted only when the stored one is
        // missing or empty. A variable set to an empty string counts as not set.
        if (!stored || stored->empty()) {
            if (!given || !*given)
                throw StateError(translatable("секретный ключ S3 не найден в связке ключей: задайте его переменной "
                                 "AWS_SECRET_ACCESS_KEY или импортируйте резервную копию ключей"));
            // Must finish before recoverFolder starts, and uses the same root under which the key
            // was looked up.
            co_await saveS3SecretKey(config.root, given);
        }
    }
    say(recoveryReportText(co_await recoverFolder(config)) + "\n");
}

}  // namespace

int runKeyCommand(const KeyCommandOptions& options) {
    if (options.command == "export-keys") return runOneShot(exportKeys(options));
    if (options.command == "import-keys") return runOneShot(importKeys(options));
    // Any other command name ends up in recover, so the caller must have checked the name; a new
    // command needs its own line above.
    return runOneShot(recover(options));
}

}  // namespace vex::cli
