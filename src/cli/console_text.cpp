#include "console_text.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "qr_terminal.h"
#include "util/translation.h"
#include <boost/json.hpp>

namespace vex::cli {
namespace json = boost::json;
namespace {

std::string twoDigits(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", value);
    return buf;
}

std::tm localTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// "hh:mm:ss" local time.
std::string formatClock(std::int64_t seconds) {
    const std::tm tm = localTime(seconds);
    return twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string operationLabel(const std::string& op) {
    if (op == "PUT") return translate("Объект сохранён");
    if (op == "GET") return translate("Объект прочитан");
    if (op == "DELETE") return translate("Объект удалён");
    if (op == "PAIR") return translate("Устройство подключено");
    if (op == "PAIR_REQUEST") return translate("Запрошен доступ");
    if (op == "REVOKE") return translate("Доступ отозван");
    return op;
}

std::string resultLabel(const std::string& result) {
    if (result == "ok") return translate("успешно");
    if (result == "pending") return translate("ожидает подтверждения");
    if (result == "denied") return translate("отклонено");
    if (result == "bad_code") return translate("неверный код");
    if (result == "quota_exceeded") return translate("превышена квота");
    if (result == "integrity") return translate("ошибка целостности");
    return result;
}

std::string text(const json::object& o, const char* key) { return std::string(o.at(key).as_string()); }

std::optional<std::string> optionalText(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    return std::string(v->as_string());
}

std::int64_t number(const json::object& o, const char* key) { return o.at(key).to_number<std::int64_t>(); }

int intField(const json::object& o, const char* key) { return static_cast<int>(number(o, key)); }

std::optional<std::int64_t> optionalNumber(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    return v->to_number<std::int64_t>();
}

bool flag(const json::object& o, const char* key) { return o.at(key).as_bool(); }

std::vector<std::string> textList(const json::object& o, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : o.at(key).as_array()) out.emplace_back(item.as_string());
    return out;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c0 = c < 0x20 || c == 0x7f;
        // U+0080..U+009F: "\xC2" followed by 0x80..0x9F in UTF-8.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80;
        if (c0 || c1) {
            out += '?';
            if (c1) ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string lanUrl(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// "Веб-страница: …" from the status's "web" object; "" from a node without one.
static std::string webPageLine(const json::object& status) {
    const json::value* web = status.if_contains("web");
    if (!web || !web->is_object()) return "";
    const json::object& w = web->as_object();
    const std::string state = text(w, "state");
    if (state == "off") return translate("Веб-страница: выключена") + "\n";
    if (state == "running") {
        const json::value* password = w.if_contains("password");
        const bool withPassword = password && password->is_bool() && password->get_bool();
        std::string line = fillIn(withPassword ? translate("Веб-страница: %1 (вход: vex-storage-node web или пароль)")
                                               : translate("Веб-страница: %1 (вход: vex-storage-node web)"),
                                  {text(w, "url")}) +
                           "\n";
        const json::value* fingerprint = w.if_contains("fingerprint");
        if (fingerprint && fingerprint->is_string())
            line += fillIn(translate("Отпечаток сертификата веб-страницы (SHA-256): %1"),
                           {std::string(fingerprint->get_string())}) +
                    "\n";
        return line;
    }
    const auto problem = optionalText(w, "problem");
    return fillIn(translate("Веб-страница: %1"), {problem ? *problem : translate("не запущена")}) + "\n";
}

std::string readyText(const json::object& status) {
    const int port = intField(status, "port");
    const auto addresses = textList(status, "lan_addresses");
    std::ostringstream out;
    out << translate("Хранилище запущено.") << "\n";
    out << fillIn(translate("Папка: %1"), {text(status, "storage_root")}) << "\n";
    out << fillIn(translate("Порт: %1"), {std::to_string(port)}) << "\n";
    out << "Fingerprint: " << optionalText(status, "fingerprint").value_or("—") << "\n";
    out << fillIn(translate("Публичный ключ: %1"), {optionalText(status, "storage_pubkey").value_or("—")}) << "\n";
    for (const auto& address : addresses) out << "LAN: " << lanUrl(address, port) << "\n";
    if (addresses.empty()) out << translate("LAN: нет сетевых адресов, кроме локального") << "\n";
    out << (flag(status, "mdns_active") ? translate("Телефон сможет найти хранилище в вашей домашней сети.")
                                        : translate("Сервер работает, но автопоиск в домашней сети недоступен."))
        << "\n";
    out << (flag(status, "relay_active") ? translate("Удалённый доступ тоже готов.")
                                         : translate("Сейчас доступно в локальной сети."))
        << "\n";
    out << webPageLine(status);
    out << translate("Введите help, чтобы увидеть команды.") << "\n";
    return out.str();
}

std::string statusText(const json::object& status) {
    if (!flag(status, "server_running")) return translate("Сервер остановлен") + "\n" + webPageLine(status);
    const int port = intField(status, "port");
    const auto addresses = textList(status, "lan_addresses");
    std::ostringstream out;
    out << translate("Сервер запущен") << "\n";
    out << fillIn(translate("Порт: %1"), {std::to_string(port)}) << "\n";
    out << (flag(status, "mdns_active") ? translate("mDNS: активен") : translate("mDNS: недоступен")) << "\n";
    out << (flag(status, "relay_active") ? translate("Relay: подключён") : translate("Relay: не настроен")) << "\n";
    out << (flag(status, "discovery_active") ? translate("Discovery: зарегистрирован"
                                                         ) : translate("Discovery: не настроен"))
        << "\n";
    if (!addresses.empty()) {
        out << "LAN: ";
        for (std::size_t i = 0; i < addresses.size(); ++i) out << (i ? ", " : "") << lanUrl(addresses[i], port);
        out << "\n";
    }
    const json::object& usage = status.at("usage").as_object();
    out << fillIn(translate("Папка: %1"), {text(status, "storage_root")}) << "\n";
    if (const auto* store = status.if_contains("blob_store"); store && store->is_object() &&
                                                              text(store->as_object(), "kind") == "s3")
        out << fillIn(translate("Блобы: корзина %1 на %2"),
                      {text(store->as_object(), "bucket"), text(store->as_object(), "endpoint")})
            << "\n";
    if (const auto* problem = status.if_contains("blob_store_problem"); problem && problem->is_string())
        out << std::string(problem->as_string()) << "\n";
    out << fillIn(translate("Устройства: %1"), {std::to_string(number(status, "peers"))}) << "\n";
    out << fillIn(translate("Хранилище: %1 · %2"),
                  {formatBytes(number(usage, "bytes")), std::to_string(number(usage, "files"))})
        << "\n";
    out << webPageLine(status);
    return out.str();
}

std::string pairCodeText(const json::object& pair) {
    std::ostringstream out;
    const auto payload = optionalText(pair, "payload");
    if (payload) out << renderQrForTerminal(*payload);
    out << fillIn(translate("Код подключения: %1"), {text(pair, "code")}) << "\n";
    out << fillIn(translate("Действует до %1 (5 минут), одноразовый."), {formatClock(number(pair, "expires_at"))})
        << "\n";
    out << translate("В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте QR.") << "\n";
    if (payload) out << translate("Данные QR (не отправляйте их другим людям):") << "\n" << *payload << "\n";
    if (auto manual = optionalText(pair, "manual_payload"))
        out << translate("Ручной код (без секрета QR):") << "\n" << *manual << "\n";
    return out.str();
}

std::string pendingRequestText(const PendingPairRequest& request) {
    const std::string name = request.name.empty() ? translate("Новое устройство") : printable(request.name);
    return fillIn(translate("Запрос доступа: %1 (ID: %2), запрос %3"), {name, request.nodeId, request.requestId}) +
           "\n" +
           fillIn(translate("Разрешайте только запрос, который вы только что начали в VEX Messenger: approve %1 — "
                            "разрешить, deny %1 — отклонить."),
                  {request.requestId}) +
           "\n";
}

std::string requestsText(const json::object& result) {
    const json::array& requests = result.at("requests").as_array();
    if (requests.empty()) return translate("Запросов доступа нет.") + "\n";
    std::ostringstream out;
    for (const auto& item : requests) {
        const json::object& r = item.as_object();
        const std::string name = text(r, "name");
        out << fillIn(translate("%1  %2  ID: %3  до %4"),
                      {text(r, "request_id"), name.empty() ? translate("Новое устройство") : printable(name),
                       text(r, "node_id"), formatClock(number(r, "expires_at"))})
            << "\n";
    }
    return out.str();
}

std::string peersText(const json::object& result) {
    const json::array& peers = result.at("peers").as_array();
    if (peers.empty()) return translate("Нет подключённых устройств.") + "\n";
    std::ostringstream out;
    for (const auto& item : peers) {
        const json::object& p = item.as_object();
        const std::string name = text(p, "name");
        const json::object& usage = p.at("usage").as_object();
        out << (name.empty() ? text(p, "user_id") : printable(name)) << "\n";
        out << "  ID: " << text(p, "user_id") << "\n";
        out << "  " << fillIn(translate("Ключ: %1"), {text(p, "pubkey")}) << "\n";
        out << "  " << fillIn(translate("Добавлен: %1"), {formatTimestamp(number(p, "added_at"))}) << "\n";
        if (auto lastAccess = optionalNumber(p, "last_access"))
            out << "  " << fillIn(translate("Активность: %1"), {formatTimestamp(*lastAccess)}) << "\n";
        const std::int64_t files = number(usage, "files");
        // TRANSLATORS: Russian keeps "файлов" for every number, as the desktop's device list does.
        out << "  " << formatBytes(number(usage, "bytes")) << " · "
            << fillIn(translatePlural("%1 файлов", "%1 файлов", files), {std::to_string(files)}) << "\n";
    }
    return out.str();
}

std::string auditText(const json::object& result) {
    const json::array& entries = result.at("entries").as_array();
    if (entries.empty()) return translate("Журнал пуст.") + "\n";
    std::ostringstream out;
    for (const auto& item : entries) {
        const json::object& e = item.as_object();
        out << formatTimestamp(number(e, "ts")) << " · " << operationLabel(text(e, "op")) << " · "
            << resultLabel(text(e, "result"));
        if (auto user = optionalText(e, "user_id")) out << " · " << fillIn(translate("устройство: %1"), {*user});
        if (auto hash = optionalText(e, "hash")) out << " · hash: " << (hash->size() > 12 ? hash->substr(0, 12) + "…" : *hash);
        if (const std::int64_t size = number(e, "size"); size > 0) out << " · " << formatBytes(size);
        if (const std::string detail = text(e, "detail"); !detail.empty()) out << " · " << printable(detail);
        out << "\n";
    }
    return out.str();
}

std::string blobsText(const json::object& result) {
    const json::array& blobs = result.at("blobs").as_array();
    if (blobs.empty()) return translate("Хранилище пусто.") + "\n";
    std::ostringstream out;
    for (const auto& item : blobs) {
        const json::object& b = item.as_object();
        out << text(b, "hash") << "  " << formatBytes(number(b, "size")) << "  "
            << fillIn(translate("устройство: %1  последний доступ: %2"),
                      {text(b, "user_id"), formatTimestamp(number(b, "last_access"))})
            << "\n";
    }
    const json::object& usage = result.at("usage").as_object();
    out << fillIn(translate("Всего: %1 · %2"
                            ), {formatBytes(number(usage, "bytes")), std::to_string(number(usage, "files"))})
        << "\n";
    return out.str();
}

std::string commandText(const std::string& name, const std::vector<std::string>& args, const json::value& value) {
    const json::object& result = value.as_object();
    if (name == "status") return statusText(result);
    if (name == "pair") return pairCodeText(result);
    if (name == "requests") return requestsText(result);
    if (name == "approve")
        return fillIn(translate("Запрос %1 разрешён: телефон завершит подключение при следующей попытке."),
                      {text(result, "request_id")}) +
               "\n";
    if (name == "deny") return fillIn(translate("Запрос %1 отклонён."), {text(result, "request_id")}) + "\n";
    if (name == "peers") return peersText(result);
    if (name == "revoke")
        return fillIn(flag(result, "wiped") ? translate("Устройство %1 отключено, его данные удалены.")
                                            : translate("Устройство %1 отключено."),
                      {text(result, "user_id")}) +
               "\n";
    if (name == "pin")
        return (flag(result, "pin_enabled") ? translate("PIN установлен: телефон с этим PIN подключится без "
                                                        "подтверждения.")
                                            : translate("PIN выключен.")) +
               "\n";
    if (name == "open-pairing")
        return (flag(result, "open_pairing")
                    ? translate("Открытое подключение включено: любой действующий код подключает устройство.")
                    : translate("Открытое подключение выключено.")) +
               "\n";
    if (name == "port") return fillIn(translate("HTTP-порт: %1."), {std::to_string(number(result, "port"))}) + "\n";
    if (name == "local-only")
        return (flag(result, "local_only") ? translate("Только локальная сеть: relay и discovery выключены.")
                                           : translate("Доступ через интернет включён: relay и discovery работают.")) +
               "\n";
    if (name == "forget-expired-code") return "";
    if (name == "audit") return auditText(result);
    if (name == "blobs") return blobsText(result);
    if (name == "stop")
        return (flag(result, "changed") ? translate("Сервер остановлен.") : translate("Сервер уже остановлен.")) + "\n";
    if (name == "start")
        return flag(result, "changed") ? statusText(result.at("status").as_object())
                                       : translate("Сервер уже запущен.") + "\n";
    if (name == "shutdown") return translate("Хранилище остановлено.") + "\n";
    if (name == "web-password")
        return (flag(result, "password") ? translate("Пароль веб-страницы сохранён: вход возможен и по паролю.")
                                         : translate("Пароль веб-страницы удалён.")) +
               "\n";
    if (name == "web-token")
        return fillIn(translate("Токен для %1 (только чтение; новый токен заменяет прежний, не показывайте его другим "
                                "людям):"),
                      {text(result, "metrics_url")}) +
               "\n" + text(result, "token") + "\n";
    if (name == "web") {
        const std::int64_t minutes = number(result, "minutes");
        return fillIn(translate("Веб-страница: %1"), {text(result, "url")}) + "\n" +
               fillIn(translatePlural("Ссылка для входа (одноразовая, действует %1 минуту, не отправляйте её другим "
                                      "людям):",
                                      "Ссылка для входа (одноразовая, действует %1 минут, не отправляйте её другим "
                                      "людям):",
                                      minutes),
                      {std::to_string(minutes)}) +
               "\n" + text(result, "login_url") + "\n";
    }
    if (name == "watch") return "";
    (void)args;
    return json::serialize(value) + "\n";
}

std::string eventText(const json::object& event) {
    const std::string kind = text(event, "event");
    if (kind == "pair_request_created") {
        PendingPairRequest request;
        request.requestId = text(event, "request_id");
        request.nodeId = text(event, "node_id");
        request.name = text(event, "name");
        return pendingRequestText(request);
    }
    if (kind == "device_paired") {
        const std::string name = text(event, "name");
        const std::string user = text(event, "user_id");
        return fillIn(translate("Устройство подключено: %1 (ID: %2)"), {name.empty() ? user : printable(name), user}) +
               "\n";
    }
    if (kind == "device_revoked")
        return fillIn(flag(event, "wiped") ? translate("Устройство отключено: %1, данные удалены")
                                           : translate("Устройство отключено: %1"),
                      {text(event, "user_id")}) +
               "\n";
    if (kind == "blob_stored")
        return fillIn(translate("Объект сохранён: %1  %2  устройство: %3"),
                      {text(event, "hash"), formatBytes(number(event, "size")), text(event, "user_id")}) +
               "\n";
    if (kind == "blob_deleted")
        return fillIn(translate("Объект удалён: %1  устройство: %2"), {text(event, "hash"), text(event, "user_id")}) +
               "\n";
    if (kind == "relay_connected") return translate("Relay: подключён") + "\n";
    if (kind == "relay_lost") return translate("Relay: соединение потеряно") + "\n";
    if (kind == "discovery_registered") return translate("Discovery: зарегистрирован") + "\n";
    if (kind == "discovery_failed")
        return fillIn(translate("Discovery: ошибка регистрации: %1"), {printable(text(event, "error"))}) + "\n";
    if (kind == "server_started")
        return fillIn(translate("Сервер запущен, порт %1"), {std::to_string(number(event, "port"))}) + "\n";
    if (kind == "server_stopped") return translate("Сервер остановлен") + "\n";
    if (kind == "phase_changed") return fillIn(translate("Состояние хранилища: %1"), {text(event, "phase")}) + "\n";
    return "";
}

std::string helpText() {
    return translate(
        "Команды:\n"
           "  pair                 выдать код подключения телефона (QR)\n"
           "  status               состояние сервера и диагностика\n"
           "  requests             запросы доступа, ожидающие решения\n"
           "  approve ID           разрешить запрос доступа\n"
           "  deny ID              отклонить запрос доступа\n"
           "  peers                подключённые устройства\n"
           "  revoke ID [wipe]     отключить устройство (wipe — удалить его данные)\n"
           "  pin DIGITS | pin off задать PIN из 8–12 цифр или выключить его\n"
           "  open-pairing on|off  подключение по коду без подтверждения\n"
           "  port NUMBER          HTTP-порт (1024–65535)\n"
           "  local-only on|off    только локальная сеть (без relay и discovery)\n"
           "  audit                журнал операций\n"
           "  blobs                сохранённые объекты\n"
           "  stop | start         остановить или запустить сервер\n"
           "  help                 эта справка\n"
           "  quit                 остановить хранилище и выйти\n");
}

}  // namespace vex::cli
