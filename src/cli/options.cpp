/*
 * Turns the command line into one value: options for a node or a client, options for a one-shot
 * command, a request for help or version, or a BadOption with a translated message. parseOptions()
 * looks at the first argument and hands migrate-blobs and the key commands to parsers of their
 * own; everything else goes through its own loop. Parsing stops at the first problem, so the order
 * of the arguments decides which message appears. Paths are made absolute here, so later code does
 * not depend on the working directory. Whether options fit together is checked after the loop,
 * once all of them are known.
 */
#include "options.h"

#include <filesystem>
#include <string>

#include "control/node_commands.h"
#include "models/app_settings.h"
#include "util/product.h"
#include "util/translation.h"

namespace vex::cli {
namespace {

// Accepts plain decimal digits only: a sign, a space or a letter gives nullopt, as does a number
// that isUsablePort() refuses.
std::optional<int> parsePort(const std::string& text) {
    // Five digits reach 99999 at most, so the sum below cannot overflow an int. Leading zeros
    // count too: 008080 has six characters and is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // For 8080 the value grows as 8, 80, 808, 8080.
        value = value * 10 + (c - '0');
    }
    if (!AppSettings::isUsablePort(value)) return std::nullopt;
    return value;
}

// Absolute, normalised, without a trailing separator.
std::string absolutePath(const std::string& text) {
    // Normalising works on the text alone: it folds . and .. but does not follow symbolic links or
    // need the path to exist.
    auto path = std::filesystem::absolute(text).lexically_normal();
    // A trailing separator leaves the path without a file name. From /srv, data/ becomes
    // /srv/data/ and then /srv/data, so both spellings compare equal with a stored folder. The
    // root has no file name either and is kept as it is.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path.string();
}

}  // namespace

// The help goes through translate() as one string, and the defaults are filled in afterwards: %1
// is the port and %2 the web address. A translation has to keep both marks.
std::string usageText() {
    return fillIn(
        translate(
            "Использование: vex-storage-node [--root DIR] [--port N] [--local-only | --relay]\n"
            "                                [--settings FILE] [--blob-store local|s3://КОРЗИНА] [--pair]\n"
            "                                [--control-socket PATH] [--control-group GROUP]\n"
            "                                [--web АДРЕС:ПОРТ|off]\n"
            "       vex-storage-node [--settings FILE] [--control-socket PATH] [--json] COMMAND [ARG…]\n"
            "       vex-storage-node migrate-blobs --to local|s3://КОРЗИНА [--root DIR] [--settings FILE]\n"
            "       vex-storage-node export-keys FILE [--passphrase-file F] [--root DIR] [--settings FILE]\n"
            "       vex-storage-node import-keys FILE [--replace] [--passphrase-file F] [--root DIR] [--settings FILE]\n"
            "       vex-storage-node recover [--root DIR] [--settings FILE]\n"
            "\n"
            "  --root DIR       папка хранилища (по умолчанию — папка из настроек или стандартная)\n"
            "  --port N         порт HTTP-сервера, от 1024 до 65535 (по умолчанию %1)\n"
            "  --local-only     работать только в локальной сети\n"
            "  --relay          разрешить удалённый доступ через relay и discovery\n"
            "  --settings FILE  файл настроек вместо стандартного settings.json\n"
            "  --blob-store local|s3://КОРЗИНА\n"
            "                   где хранить блобы: в папке или в корзине S3 (адрес и ключи —\n"
            "                   из AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)\n"
            "  --pair           сразу выдать код подключения телефона\n"
            "  --control-socket PATH  управляющий сокет узла (по умолчанию\n"
            "                   $XDG_RUNTIME_DIR/vex-storage/control.sock, без XDG_RUNTIME_DIR —\n"
            "                   /tmp/vex-storage-UID/control.sock; клиент пробует затем\n"
            "                   /tmp/vex-storage-UID/control.sock и /run/vex-storage/control.sock)\n"
            "  --control-group GROUP  разрешить управление и членам группы (системная служба)\n"
            "  --web АДРЕС:ПОРТ|off  где открыть веб-страницу узла (по умолчанию %2;\n"
            "                   запоминается); off — без веб-страницы\n"
            "  --json           клиент: печатать ответы узла как JSON\n"
            "  --help           показать эту справку\n"
            "  --version        показать версию\n"
            "\n"
            "\n"
            "COMMAND отправляет одну команду уже запущенному узлу и печатает ответ:\n"
            "  status, pair, requests, approve ID, deny ID, peers, revoke ID [wipe],\n"
            "  pin DIGITS|off, open-pairing on|off, port N, local-only on|off, audit, blobs, stop, start,\n"
            "  watch (события до Ctrl-C), shutdown (остановить узел),\n"
            "  web (адрес веб-страницы и одноразовая ссылка для входа),\n"
            "  web-token (новый токен только для чтения /metrics),\n"
            "  web-password [off] (задать пароль веб-страницы: спросит его дважды; off — удалить).\n"
            "Код выхода клиента: 0 — выполнено, 1 — узел отказал, 2 — ошибка в командной строке,\n"
            "3 — узел не запущен.\n"
            "\n"
            "migrate-blobs переносит все блобы в другое хранилище при остановленном узле,\n"
            "проверяет каждый после копирования и переключает настройку в конце.\n"
            "\n"
            "export-keys сохраняет ключи узла в файл, зашифрованный парольной фразой;\n"
            "import-keys возвращает их на этот компьютер (другие ключи заменяет только с --replace);\n"
            "парольная фраза вводится в терминале или берётся из первой строки --passphrase-file.\n"
            "recover восстанавливает папку без ключей: прежняя база откладывается в сторону,\n"
            "все объекты возвращаются своим устройствам, телефоны подключаются заново.\n"
            "\n"
            "После запуска узла введите help, чтобы увидеть команды консоли.\n"),
        {std::to_string(product::kDefaultPort), WebAddress::defaults().hostPort()});
}

namespace {

// The loop starts at 1 because args[0] is the command itself. An option given twice keeps its last
// value.
ParseResult parseMigrateBlobs(const std::vector<std::string>& args) {
    MigrateBlobsOptions m;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only, so --root=/a=b gives the name --root and the value
        // /a=b.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Help wins over whatever follows it, but an error earlier on the line is reported first.
        if (name == "--help" || name == "-h") return ShowHelp{};
        if (name != "--to" && name != "--root" && name != "--settings")
            return BadOption{fillIn(translate("неизвестный параметр migrate-blobs: %1"), {args[i]})};
        if (!value) {
            // The next argument is taken as the value whatever it looks like: --to --root makes
            // --root the target, which the check after the loop refuses.
            if (i + 1 >= args.size()) return BadOption{fillIn(translate("для параметра %1 нужно значение"), {name})};
            value = args[++i];
        }
        // Catches both --root= and a quoted empty argument, before an empty text could be made
        // into a path.
        if (value->empty()) return BadOption{fillIn(translate("пустое значение параметра %1"), {name})};
        if (name == "--to")
            m.to = *value;
        else if (name == "--root")
            m.root = absolutePath(*value);
        else
            m.settings = absolutePath(*value);
    }
    if (m.to.empty()) return BadOption{translate("укажите, куда перенести блобы: --to local или --to s3://КОРЗИНА")};
    // Plain s3 is allowed here and means the bucket already in the settings. The bucket's name is
    // not examined at this point.
    if (m.to != "local" && m.to != "s3" && m.to.rfind("s3://", 0) != 0)
        return BadOption{translate("--to ожидает local, s3 или s3://КОРЗИНА")};
    return m;
}

// Serves three commands with one loop; what each of them accepts depends on k.command and on the
// flag below.
ParseResult parseKeyCommand(const std::vector<std::string>& args) {
    KeyCommandOptions k;
    k.command = args[0];
    // True for export-keys and import-keys, which need a backup file and may take a passphrase
    // file; recover accepts neither.
    const bool keys = k.command != "recover";
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "--help" || name == "-h") return ShowHelp{};
        // Anything without a leading dash is the backup file, and it may stand before or after the
        // options. A file whose name starts with a dash has to be written as ./-name.
        if (name.rfind("-", 0) != 0) {
            // Refuses any file for recover and a second one for the other two commands.
            if (!keys || !k.file.empty()) return BadOption{fillIn(translate(
                "лишний аргумент %1: %2"), {k.command, name})};
            k.file = absolutePath(name);
            continue;
        }
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // With a value, as in --replace=yes, or with another command, this does not match and the
        // option is refused as unknown below.
        if (name == "--replace" && k.command == "import-keys" && !value) {
            k.replace = true;
            continue;
        }
        // Names are checked before a value is consumed, so an unknown option is reported as such
        // even when it is the last argument.
        if (name != "--root" && name != "--settings" && !(keys && name == "--passphrase-file"))
            return BadOption{fillIn(translate("неизвестный параметр %1: %2"), {k.command, args[i]})};
        if (!value) {
            if (i + 1 >= args.size()) return BadOption{fillIn(translate("для параметра %1 нужно значение"), {name})};
            value = args[++i];
        }
        if (value->empty()) return BadOption{fillIn(translate("пустое значение параметра %1"), {name})};
        if (name == "--root")
            k.root = absolutePath(*value);
        else if (name == "--settings")
            k.settings = absolutePath(*value);
        else
            k.passphraseFile = absolutePath(*value);
    }
    // Can only be checked here, since the file may come after all the options.
    if (keys && k.file.empty()) return BadOption{fillIn(translate("укажите файл резервной копии: vex-storage-node %1 "
                                                                  "ФАЙЛ"), {k.command})};
    return k;
}

}  // namespace

// The one-shot commands are recognised only as the first argument; after an option such as
// --settings the same word is handled as a command for a running node.
ParseResult parseOptions(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "migrate-blobs") return parseMigrateBlobs(args);
    if (!args.empty() && (args[0] == "export-keys" || args[0] == "import-keys" || args[0] == "recover"))
        return parseKeyCommand(args);
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // The first argument without a dash ends the options. In --json status the flag is an
        // option, while in status --json it becomes an argument of the command.
        if (name.rfind("-", 0) != 0) {
            // The command and everything after it, arguments included (a PIN, an ID).
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0) {
            // The value is cut off before the name is compared, so --port=8080 and --port 8080
            // take the same path from here on.
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // A new option that takes a value must be added to this list as well as to the chain
        // below; otherwise its value would be read as the start of a command.
        const bool takesValue = name == "--root" || name == "--port" || name == "--settings" ||
                                name == "--control-socket" || name == "--control-group" || name == "--blob-store" ||
                                name == "--web";
        // Stops --pair=no from being read as --pair. An unknown option written with an equals sign
        // is refused here too.
        if (!takesValue && inlineValue) return BadOption{fillIn(translate(
            "параметр %1 не принимает значения"), {name})};
        std::string value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // Moves i on, so the loop does not see the value again as an option or a command.
                value = args[++i];
            } else {
                return BadOption{fillIn(translate("для параметра %1 нужно значение"), {name})};
            }
            if (value.empty()) return BadOption{fillIn(translate("пустое значение параметра %1"), {name})};
        }

        if (name == "--help" || name == "-h") return ShowHelp{};
        if (name == "--version") return ShowVersion{};
        if (name == "--root") {
            options.root = absolutePath(value);
        } else if (name == "--port") {
            // The text has a value by now, but it may still be no number or out of range; the
            // message quotes it as typed.
            auto port = parsePort(value);
            if (!port) return BadOption{fillIn(translate("порт должен быть целым числом от 1024 до 65535: %1"
                                                         ), {value})};
            options.port = port;
        } else if (name == "--settings") {
            options.settings = absolutePath(value);
        } else if (name == "--local-only" || name == "--relay") {
            const bool localOnly = name == "--local-only";
            // Repeating the same flag is harmless; only the opposite one is refused. Leaving
            // localOnly unset is a third case, in which a node that is already set up keeps its
            // setting.
            if (options.localOnly && *options.localOnly != localOnly)
                return BadOption{translate("--local-only и --relay нельзя указать вместе")};
            options.localOnly = localOnly;
        } else if (name == "--blob-store") {
            // Plain s3 is not accepted here, unlike in migrate-blobs: a bucket has to be named.
            if (value != "local" && value.rfind("s3://", 0) != 0)
                return BadOption{fillIn(translate("--blob-store ожидает local или s3://КОРЗИНА: %1"), {value})};
            options.blobStore = value;
        } else if (name == "--pair") {
            options.pair = true;
        } else if (name == "--control-socket") {
            options.controlSocket = absolutePath(value);
        } else if (name == "--control-group") {
            options.controlGroup = value;
        } else if (name == "--web") {
            std::string problem;
            // On failure the parser supplies the message itself through problem, so it is passed
            // on unchanged.
            auto address = parseWebAddress(value, &problem);
            if (!address) return BadOption{problem};
            options.web = *address;
        } else if (name == "--json") {
            options.json = true;
        } else {
            return BadOption{fillIn(translate("неизвестный параметр: %1"), {args[i]})};
        }
    }
    // No command means that this process is to become the node, where --json has no meaning.
    if (options.command.empty()) {
        if (options.json) return BadOption{translate("--json действует только с командой")};
        return options;
    }
    // A client: node options make no sense with a command.
    if (options.root || options.port || options.localOnly || options.pair || options.controlGroup || options.web)
        return BadOption{translate("с командой допустимы только --settings, --control-socket и --json")};
    const std::string& cmd = options.command[0];
    const std::vector<std::string> cmdArgs(options.command.begin() + 1, options.command.end());
    // The answer has three cases: nullopt for an unknown command, an empty text when the arguments
    // fit, and otherwise the correct usage to show. Checking it here turns a mistyped command into
    // a command-line error before the client is started.
    const auto problem = NodeCommands::usageProblem(cmd, cmdArgs);
    if (!problem) return BadOption{fillIn(translate("неизвестная команда: %1"), {cmd})};
    if (!problem->empty()) return BadOption{fillIn(translate("использование: vex-storage-node %1"), {*problem})};
    return options;
}

}  // namespace vex::cli
