/*
 * Turns the JSON results of the node's commands, and its events, into translated lines for a
 * person. A result enters through commandText, which wraps it in AnswerFields and picks a renderer
 * by command name; the ready block, status and pairing code can also be rendered straight from a
 * JSON object. An event enters through eventText and is picked by its "event" field. The renderers
 * share small helpers for clocks, links and labels, and names chosen by a phone go through
 * deviceName on the way. Nothing here keeps state between calls, and only say writes output; the
 * rest return strings that carry their own line ends.
 */
#include "console_text.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "control/answer_fields.h"
#include "control/snapshot_json.h"
#include "control/web_page_control.h"
#include "qr_terminal.h"
#include "util/translation.h"
#include <boost/json.hpp>

namespace vex::cli {
namespace json = boost::json;
namespace {

// Pads to at least two digits: 7 gives "07" and 12 gives "12", while a longer number keeps all its
// digits. Sixteen bytes hold any 32-bit int with its sign and the closing zero.
std::string twoDigits(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", value);
    return buf;
}

// localtime_r fills the caller's own struct, where plain localtime would hand out a buffer shared
// by the whole process. The hour therefore follows the time zone of the machine that prints, not
// that of the phone.
std::tm localTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// "hh:mm:ss" local time.
std::string formatClock(std::int64_t seconds) {
    // One conversion feeds all three fields. The date is dropped, so this suits only moments close
    // to now, such as the expiry of a code or a request.
    const std::tm tm = localTime(seconds);
    return twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

// The codes are matched exactly, case included. A code with no label is returned unchanged, so a
// journal entry with an operation unknown here still shows what it was.
std::string operationLabel(const std::string& op) {
    if (op == "PUT") return translate("Объект сохранён");
    if (op == "GET") return translate("Объект прочитан");
    if (op == "DELETE") return translate("Объект удалён");
    if (op == "PAIR") return translate("Устройство подключено");
    if (op == "PAIR_REQUEST") return translate("Запрошен доступ");
    if (op == "REVOKE") return translate("Доступ отозван");
    return op;
}

// Works like operationLabel: a result code without a translation goes to the screen as it is
// instead of leaving a gap in the audit line.
std::string resultLabel(const std::string& result) {
    if (result == "ok") return translate("успешно");
    if (result == "pending") return translate("ожидает подтверждения");
    if (result == "denied") return translate("отклонено");
    if (result == "bad_code") return translate("неверный код");
    if (result == "quota_exceeded") return translate("превышена квота");
    if (result == "integrity") return translate("ошибка целостности");
    return result;
}

}  // namespace

// The order matters: printable filters only the bytes the phone sent, and whatever isolatedName
// adds around them is not run through the filter.
std::string deviceName(const std::string& name) { return isolatedName(printable(name)); }

// Works byte by byte and leaves all other UTF-8 sequences as they are, so Cyrillic names survive.
// An escape sequence such as "\x1b[31m" becomes "?[31m": its letters stay, but the terminal no
// longer takes them as a command.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the "< 0x20" test
        // below, turning every non-ASCII letter into "?". The cast prevents that.
        const auto c = static_cast<unsigned char>(text[i]);
        // This range includes the line feed and the tab, so a name cannot start a line of its own
        // in a list; 0x7f is DEL.
        const bool c0 = c < 0x20 || c == 0x7f;
        // U+0080..U+009F: "\xC2" followed by 0x80..0x9F in UTF-8.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80;
        // A two-byte C1 control gives one "?", not two: for C2 9B the first byte writes the mark
        // and the extra step of i skips the 9B, which would otherwise be left in the output as a
        // stray continuation byte.
        if (c0 || c1) {
            out += '?';
            if (c1) ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Adds no line end, so the text must bring its own. The length is passed explicitly, so a zero
// byte inside the text would not cut it short. The flush is needed because stdout to a pipe is
// normally held back until its buffer fills.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string lanUrl(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// "Веб-страница: …" from the status's "web" object; "" from a node without one.
static std::string webPageLine(const AnswerFields& status, bool controlServed = true) {
    // A missing "web" and a null one count the same. This must come before the object is parsed
    // below, and since the callers append the result as it is, the empty string adds no blank
    // line.
    if (!status.has("web") || status.at("web").is_null()) return "";
    const WebPageStatus web = webPageStatusFromJson(status.object("web"));
    using State = WebPageStatus::State;
    if (web.state == State::off) return translate("Веб-страница: выключена") + "\n";
    if (web.state == State::running) {
        // Two independent choices give four sentences: controlServed decides whether the login
        // hint names the shell command or the console's own web command, and the password flag
        // adds the second way in. They are kept as whole sentences so that each can be translated
        // on its own.
        const std::string form =
            controlServed ? (web.password ? translate("Веб-страница: %1 (вход: vex-storage-node web или пароль)")
                                          : translate("Веб-страница: %1 (вход: vex-storage-node web)"))
                          : (web.password ? translate("Веб-страница: %1 (вход: команда web здесь или пароль)")
                                          : translate("Веб-страница: %1 (вход: команда web здесь)"));
        std::string line = fillIn(form, {web.url.value_or("")}) +
                           "\n";
        // The fingerprint gets a second line only when the status carries one.
        if (web.fingerprint)
            line += fillIn(translate("Отпечаток сертификата веб-страницы (SHA-256): %1"), {*web.fingerprint}) + "\n";
        return line;
    }
    // Every state other than off and running ends here. The problem text takes the place of the
    // address, with a general "not started" when no reason was given.
    return fillIn(translate("Веб-страница: %1"), {web.problem.value_or(translate("не запущена"))}) + "\n";
}

// Whether phones away from home get through, and why not when the relay is
// set up but its connection is down.
static std::string remoteAccessLine(const AnswerFields& status) {
    // relay_active is tested first because it tells "not set up" from "set up but down". Without
    // it, a node meant for the local network only would be reported as having a fault.
    if (!status.flag("relay_active")) return translate("Сейчас доступно в локальной сети.");
    if (status.flag("relay_connected")) return translate("Удалённый доступ тоже готов.");
    return fillIn(translate("Удалённый доступ сейчас недоступен: %1"),
                  {status.optionalText("relay_problem").value_or(translate("нет связи с реле"))});
}

// The relay's state with its reason, and when it was last heard from.
static std::string relayLines(const AnswerFields& status) {
    // Returns before the "last heard" line, which would mean nothing for a relay that is not
    // configured.
    if (!status.flag("relay_active")) return translate("Relay: не настроен") + "\n";
    std::string out = status.flag("relay_connected")
                          ? translate("Relay: подключён")
                          : fillIn(translate("Relay: нет связи — %1"),
                                   {status.optionalText("relay_problem").value_or(translate("нет связи с реле"))});
    out += "\n";
    // An absent time means there is no answer to report, so the line is left out instead of
    // showing a zero date.
    if (const auto heard = status.optionalInteger("relay_last_heard"))
        out += fillIn(translate("Relay: последний ответ %1"), {formatTimestamp(*heard)}) + "\n";
    return out;
}

// Unlike statusText it does not look at server_running and announces a running storage straight
// away, so it must be given a status taken after the server has started.
static std::string readyText(const AnswerFields& status, bool controlServed) {
    const int port = static_cast<int>(status.integer("port"));
    const auto addresses = status.texts("lan_addresses");
    std::ostringstream out;
    out << translate("Хранилище запущено.") << "\n";
    out << fillIn(translate("Папка: %1"), {status.text("storage_root")}) << "\n";
    out << fillIn(translate("Порт: %1"), {std::to_string(port)}) << "\n";
    // The fingerprint and the public key may be absent and then show a dash, whereas the port and
    // the folder are read as required fields.
    out << "Fingerprint: " << status.optionalText("fingerprint").value_or("—") << "\n";
    out << fillIn(translate("Публичный ключ: %1"), {status.optionalText("storage_pubkey").value_or("—")}) << "\n";
    // Each address gets a line of its own here, while statusText joins them into one.
    for (const auto& address : addresses) out << "LAN: " << lanUrl(address, port) << "\n";
    if (addresses.empty()) out << translate("LAN: нет сетевых адресов, кроме локального") << "\n";
    out << (status.flag("mdns_active") ? translate("Телефон сможет найти хранилище в вашей домашней сети.")
                                        : translate("Сервер работает, но автопоиск в домашней сети недоступен."))
        << "\n";
    out << remoteAccessLine(status) << "\n";
    out << webPageLine(status, controlServed);
    out << translate("Введите help, чтобы увидеть команды.") << "\n";
    return out.str();
}

// A stopped server returns early with just the web page line added, because the page has its own
// state and may be up while the server is not. The port, relay and usage fields are not read in
// that case. The start command prints this same text after a real start.
static std::string statusText(const AnswerFields& status) {
    if (!status.flag("server_running")) return translate("Сервер остановлен") + "\n" + webPageLine(status);
    const int port = static_cast<int>(status.integer("port"));
    const auto addresses = status.texts("lan_addresses");
    std::ostringstream out;
    out << translate("Сервер запущен") << "\n";
    out << fillIn(translate("Порт: %1"), {std::to_string(port)}) << "\n";
    out << (status.flag("mdns_active") ? translate("mDNS: активен") : translate("mDNS: недоступен")) << "\n";
    out << relayLines(status);
    out << (status.flag("discovery_active") ? translate("Discovery: зарегистрирован"
                                                         ) : translate("Discovery: не настроен"))
        << "\n";
    if (!addresses.empty()) {
        out << "LAN: ";
        // The separator goes before every address but the first, so two addresses give "LAN: a, b"
        // with no comma at the end.
        for (std::size_t i = 0; i < addresses.size(); ++i) out << (i ? ", " : "") << lanUrl(addresses[i], port);
        out << "\n";
    }
    const AnswerFields usage = status.object("usage");
    out << fillIn(translate("Папка: %1"), {status.text("storage_root")}) << "\n";
    // The bucket and the endpoint are read only when kind is "s3"; for any other kind this line is
    // left out and those fields need not be there.
    if (const AnswerFields store = status.object("blob_store"); store.text("kind") == "s3")
        out << fillIn(translate("Блобы: корзина %1 на %2"),
                      {store.text("bucket"), store.text("endpoint")})
            << "\n";
    // Printed outside the s3 branch, so a problem is shown whatever the kind of store.
    if (const auto problem = status.optionalText("blob_store_problem")) out << *problem << "\n";
    out << fillIn(translate("Устройства: %1"), {std::to_string(status.integer("peers"))}) << "\n";
    out << fillIn(translate("Хранилище: %1 · %2"),
                  {formatBytes(usage.integer("bytes")), std::to_string(usage.integer("files"))})
        << "\n";
    out << webPageLine(status);
    return out.str();
}

// The "5 minutes" is part of the fixed sentence and only the clock time comes from expires_at. A
// change to the lifetime of a code must therefore change this sentence and its translations too.
static std::string pairCodeText(const AnswerFields& pair) {
    std::ostringstream out;
    // The payload is used twice, as the QR drawing at the top and as plain text further down.
    // Without it both are skipped, and the code with its expiry is still printed.
    const auto payload = pair.optionalText("payload");
    if (payload) out << renderQrForTerminal(*payload);
    out << fillIn(translate("Код подключения: %1"), {pair.text("code")}) << "\n";
    out << fillIn(translate("Действует до %1 (5 минут), одноразовый."), {formatClock(pair.integer("expires_at"))})
        << "\n";
    out << translate("В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте QR.") << "\n";
    if (payload) out << translate("Данные QR (не отправляйте их другим людям):") << "\n" << *payload << "\n";
    if (auto manual = pair.optionalText("manual_payload"))
        out << translate("Ручной код (без секрета QR):") << "\n" << *manual << "\n";
    return out.str();
}

// The public overloads only wrap the object. Inside this file, commandText already holds an
// AnswerFields and calls the static overloads directly.
std::string readyText(const json::object& status, bool controlServed) {
    return readyText(AnswerFields(status, "status"), controlServed);
}
std::string statusText(const json::object& status) { return statusText(AnswerFields(status, "status")); }
std::string pairCodeText(const json::object& pair) { return pairCodeText(AnswerFields(pair, "pair")); }

// The request ID is repeated inside the approve and deny commands so that they can be typed as
// shown: request 42 gives "approve 42" and "deny 42". A phone that sent no name appears as a new
// device. The expiry is not printed, and eventText relies on that.
std::string pendingRequestText(const PendingPairRequest& request) {
    const std::string name = request.name.empty() ? translate("Новое устройство") : deviceName(request.name);
    return fillIn(translate("Запрос доступа: %1 (ID: %2), запрос %3"), {name, request.nodeId, request.requestId}) +
           "\n" +
           fillIn(translate("Разрешайте только запрос, который вы только что начали в VEX Messenger: approve %1 — "
                            "разрешить, deny %1 — отклонить."),
                  {request.requestId}) +
           "\n";
}

namespace {

// One line per request, with the ID first since approve and deny take it as their argument. The
// expiry is shown as a clock time without a date.
std::string requestsText(const std::vector<PendingPairRequest>& requests) {
    if (requests.empty()) return translate("Запросов доступа нет.") + "\n";
    std::ostringstream out;
    for (const auto& r : requests)
        out << fillIn(translate("%1  %2  ID: %3  до %4"),
                      {r.requestId, r.name.empty() ? translate("Новое устройство") : deviceName(r.name), r.nodeId,
                       formatClock(r.expiresAt)})
            << "\n";
    return out.str();
}

std::string peersText(const std::vector<PeerSummary>& peers) {
    if (peers.empty()) return translate("Нет подключённых устройств.") + "\n";
    std::ostringstream out;
    // The names bind to the members of PeerSummary by position, so reordering or adding members
    // there must be matched here.
    for (const auto& [peer, usage, lastAccess] : peers) {
        // A device without a name is headed by its ID, which the next line then repeats.
        out << (peer.name.empty() ? peer.userUuid : deviceName(peer.name)) << "\n";
        out << "  ID: " << peer.userUuid << "\n";
        out << "  " << fillIn(translate("Ключ: %1"), {peer.pubkey}) << "\n";
        out << "  " << fillIn(translate("Добавлен: %1"), {formatTimestamp(peer.addedAt)}) << "\n";
        // A device without a recorded access gets no activity line.
        if (lastAccess) out << "  " << fillIn(translate("Активность: %1"), {formatTimestamp(*lastAccess)}) << "\n";
        // TRANSLATORS: Russian keeps "файлов" for every number, as the desktop's device list does.
        out << "  " << formatBytes(usage.bytes) << " · "
            << fillIn(translatePlural("%1 файлов", "%1 файлов", usage.files), {std::to_string(usage.files)}) << "\n";
    }
    return out.str();
}

// Time, operation and result are on every line. The parts after them appear only when the entry
// has them, so the lines differ in length and are not columns to be parsed.
std::string auditText(const std::vector<AuditEntry>& entries) {
    if (entries.empty()) return translate("Журнал пуст.") + "\n";
    std::ostringstream out;
    for (const auto& e : entries) {
        out << formatTimestamp(e.ts) << " · " << operationLabel(e.op) << " · " << resultLabel(e.result);
        if (e.userUuid) out << " · " << fillIn(translate("устройство: %1"), {*e.userUuid});
        // A hash longer than 12 characters is cut to its first 12 with an ellipsis; one of exactly
        // 12 stays whole. It helps to recognise an object but is not the full key, which blobsText
        // prints.
        if (const auto& hash = e.hash) out << " · hash: " << (hash->size() > 12 ? hash->substr(0, 12) + "…" : *hash);
        // A size of 0 is left out, so an operation that moved no data does not read "0 bytes".
        if (e.size > 0) out << " · " << formatBytes(e.size);
        // The detail may hold text chosen by a phone, so it gets the same treatment as a device
        // name.
        if (!e.detail.empty()) out << " · " << deviceName(e.detail);
        out << "\n";
    }
    return out.str();
}

// The total comes from the caller's usage figures and is not added up from the list. An empty list
// returns before the total is printed, whatever those figures say.
std::string blobsText(const std::vector<StoredBlobMetadata>& blobs, std::int64_t bytes, std::int64_t files) {
    if (blobs.empty()) return translate("Хранилище пусто.") + "\n";
    std::ostringstream out;
    for (const auto& b : blobs)
        out << b.hash << "  " << formatBytes(b.size) << "  "
            << fillIn(translate("устройство: %1  последний доступ: %2"), {b.userUuid, formatTimestamp(b.lastAccess)})
            << "\n";
    out << fillIn(translate("Всего: %1 · %2"), {formatBytes(bytes), std::to_string(files)}) << "\n";
    return out.str();
}

}  // namespace

// Each branch reads the fields that its own command returns, so a changed result must be matched
// here. Names are compared exactly, and a command without a branch falls through to the raw JSON
// at the end, which makes a forgotten branch visible but not fatal.
std::string commandText(const std::string& name, const std::vector<std::string>& args, const json::value& value) {
    const AnswerFields result = AnswerFields::of(value, name);
    if (name == "status") return statusText(result);
    if (name == "pair") return pairCodeText(result);
    // The second argument turns each JSON element into its struct; peers, audit and blobs work the
    // same way with their own converters.
    if (name == "requests") return requestsText(result.list<PendingPairRequest>("requests", pendingRequestFromJson));
    if (name == "approve")
        return fillIn(translate("Запрос %1 разрешён: телефон завершит подключение при следующей попытке."),
                      {result.text("request_id")}) +
               "\n";
    if (name == "deny") return fillIn(translate("Запрос %1 отклонён."), {result.text("request_id")}) + "\n";
    if (name == "peers") return peersText(result.list<PeerSummary>("peers", peerSummaryFromJson));
    if (name == "revoke")
        return fillIn(result.flag("wiped") ? translate("Устройство %1 отключено, его данные удалены.")
                                            : translate("Устройство %1 отключено."),
                      {result.text("user_id")}) +
               "\n";
    if (name == "pin")
        return (result.flag("pin_enabled") ? translate("PIN установлен: телефон с этим PIN подключится без "
                                                        "подтверждения.")
                                            : translate("PIN выключен.")) +
               "\n";
    if (name == "open-pairing")
        return (result.flag("open_pairing")
                    ? translate("Открытое подключение включено: любой действующий код подключает устройство.")
                    : translate("Открытое подключение выключено.")) +
               "\n";
    if (name == "port") return fillIn(translate("HTTP-порт: %1."), {std::to_string(result.integer("port"))}) + "\n";
    if (name == "local-only")
        return (result.flag("local_only") ? translate("Только локальная сеть: relay и discovery выключены.")
                                           : translate("Доступ через интернет включён: relay и discovery работают.")) +
               "\n";
    // An empty string means there is nothing to tell the user.
    if (name == "forget-expired-code") return "";
    if (name == "audit") return auditText(result.list<AuditEntry>("entries", auditEntryFromJson));
    // The totals are in a separate "usage" object next to the list, so both are read here and
    // handed on together.
    if (name == "blobs") {
        const AnswerFields usage = result.object("usage");
        return blobsText(result.list<StoredBlobMetadata>("blobs", storedBlobFromJson), usage.integer("bytes"),
                         usage.integer("files"));
    }
    if (name == "stop")
        return (result.flag("changed") ? translate("Сервер остановлен.") : translate("Сервер уже остановлен.")) + "\n";
    // The nested status is read only when the server really changed state; a start on a running
    // server gives the short sentence instead.
    if (name == "start")
        return result.flag("changed") ? statusText(result.object("status"))
                                       : translate("Сервер уже запущен.") + "\n";
    if (name == "shutdown") return translate("Хранилище остановлено.") + "\n";
    if (name == "web-password")
        return (result.flag("password") ? translate("Пароль веб-страницы сохранён: вход возможен и по паролю.")
                                         : translate("Пароль веб-страницы удалён.")) +
               "\n";
    if (name == "web-token")
        return fillIn(translate("Токен для %1 (только чтение; новый токен заменяет прежний, не показывайте его другим "
                                "людям):"),
                      {result.text("metrics_url")}) +
               "\n" + result.text("token") + "\n";
    if (name == "web") {
        // The number is used twice: to choose the plural form and to fill it in. In Russian 1
        // takes "минуту" and 5 takes "минут".
        const std::int64_t minutes = result.integer("minutes");
        return fillIn(translate("Веб-страница: %1"), {result.text("url")}) + "\n" +
               fillIn(translatePlural("Ссылка для входа (одноразовая, действует %1 минуту, не отправляйте её другим "
                                      "людям):",
                                      "Ссылка для входа (одноразовая, действует %1 минут, не отправляйте её другим "
                                      "людям):",
                                      minutes),
                      {std::to_string(minutes)}) +
               "\n" + result.text("login_url") + "\n";
    }
    // There is no final result to show: the events of watch are rendered one at a time by
    // eventText.
    if (name == "watch") return "";
    (void)args;
    return json::serialize(value) + "\n";
}

// Fields are read only inside the branch that matches, so an event needs no more than the fields
// of its own kind.
std::string eventText(const json::object& answer) {
    const AnswerFields event(answer, "event");
    const std::string kind = event.text("event");
    if (kind == "pair_request_created") {
        // Fills just the three fields that pendingRequestText prints. If that text starts to show
        // the expiry, the event's value has to be copied here as well.
        PendingPairRequest request;
        request.requestId = event.text("request_id");
        request.nodeId = event.text("node_id");
        request.name = event.text("name");
        return pendingRequestText(request);
    }
    if (kind == "device_paired") {
        const std::string name = event.text("name");
        const std::string user = event.text("user_id");
        // For a phone without a name the ID stands in both places. Only the name goes through
        // deviceName.
        return fillIn(translate("Устройство подключено: %1 (ID: %2)"), {name.empty() ? user : deviceName(name), user}) +
               "\n";
    }
    if (kind == "device_revoked")
        return fillIn(event.flag("wiped") ? translate("Устройство отключено: %1, данные удалены")
                                           : translate("Устройство отключено: %1"),
                      {event.text("user_id")}) +
               "\n";
    if (kind == "blob_stored")
        return fillIn(translate("Объект сохранён: %1  %2  устройство: %3"),
                      {event.text("hash"), formatBytes(event.integer("size")), event.text("user_id")}) +
               "\n";
    if (kind == "blob_deleted")
        return fillIn(translate("Объект удалён: %1  устройство: %2"), {event.text("hash"), event.text("user_id")}) +
               "\n";
    if (kind == "relay_connected") return translate("Relay: подключён") + "\n";
    if (kind == "relay_lost") return translate("Relay: соединение потеряно") + "\n";
    if (kind == "discovery_registered") return translate("Discovery: зарегистрирован") + "\n";
    // The error text is filtered so that a line break inside it becomes "?" and the event stays on
    // one line.
    if (kind == "discovery_failed")
        return fillIn(translate("Discovery: ошибка регистрации: %1"), {printable(event.text("error"))}) + "\n";
    if (kind == "server_started")
        return fillIn(translate("Сервер запущен, порт %1"), {std::to_string(event.integer("port"))}) + "\n";
    if (kind == "server_stopped") return translate("Сервер остановлен") + "\n";
    if (kind == "phase_changed") return fillIn(translate("Состояние хранилища: %1"), {event.text("phase")}) + "\n";
    // A kind not known here gives no text, so new events can be added to the node without
    // upsetting this output.
    return "";
}

// The whole help is a single translation entry, so editing one line changes the source text that
// every translation is looked up by. The columns are aligned with spaces inside the string, and
// translations have to keep them.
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
