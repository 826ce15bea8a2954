#include "console_text.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "qr_terminal.h"
#include "services/storage_service.h"

namespace vex::cli {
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
    if (op == "PUT") return "Объект сохранён";
    if (op == "GET") return "Объект прочитан";
    if (op == "DELETE") return "Объект удалён";
    if (op == "PAIR") return "Устройство подключено";
    if (op == "PAIR_REQUEST") return "Запрошен доступ";
    if (op == "REVOKE") return "Доступ отозван";
    return op;
}

std::string resultLabel(const std::string& result) {
    if (result == "ok") return "успешно";
    if (result == "pending") return "ожидает подтверждения";
    if (result == "denied") return "отклонено";
    if (result == "bad_code") return "неверный код";
    if (result == "quota_exceeded") return "превышена квота";
    if (result == "integrity") return "ошибка целостности";
    return result;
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

std::string readyText(const StorageSnapshot& state, const std::vector<std::string>& addresses) {
    const int port = state.port;
    std::ostringstream out;
    out << "Хранилище запущено.\n";
    out << "Папка: " << state.storageRoot << "\n";
    out << "Порт: " << port << "\n";
    out << "Fingerprint: " << state.fingerprint.value_or("—") << "\n";
    out << "Публичный ключ: " << state.storagePubkey.value_or("—") << "\n";
    for (const auto& address : addresses) out << "LAN: " << lanUrl(address, port) << "\n";
    if (addresses.empty()) out << "LAN: нет сетевых адресов, кроме локального\n";
    out << (state.mdnsActive ? "Телефон сможет найти хранилище в вашей домашней сети.\n"
                             : "Сервер работает, но автопоиск в домашней сети недоступен.\n");
    out << (state.relayActive ? "Удалённый доступ тоже готов.\n" : "Сейчас доступно в локальной сети.\n");
    out << "Введите help, чтобы увидеть команды.\n";
    return out.str();
}

std::string statusText(const StorageSnapshot& state, const std::vector<std::string>& addresses) {
    if (!state.serverRunning) return "Сервер остановлен\n";
    const int port = state.port;
    std::ostringstream out;
    out << "Сервер запущен\n";
    out << "Порт: " << port << "\n";
    out << "mDNS: " << (state.mdnsActive ? "активен" : "недоступен") << "\n";
    out << "Relay: " << (state.relayActive ? "подключён" : "не настроен") << "\n";
    out << "Discovery: " << (state.discoveryActive ? "зарегистрирован" : "не настроен") << "\n";
    if (!addresses.empty()) {
        out << "LAN: ";
        for (std::size_t i = 0; i < addresses.size(); ++i) out << (i ? ", " : "") << lanUrl(addresses[i], port);
        out << "\n";
    }
    out << "Папка: " << state.storageRoot << "\n";
    if (state.settings.blobBackend.isS3())
        out << "Блобы: корзина " << state.settings.blobBackend.bucket << " на " << state.settings.blobBackend.endpoint
            << "\n";
    if (state.blobStoreProblem) out << *state.blobStoreProblem << "\n";
    out << "Устройства: " << state.peers.size() << "\n";
    out << "Хранилище: " << formatBytes(state.usage.bytes) << " · " << state.usage.files << "\n";
    return out.str();
}

std::string pairCodeText(const StorageService& service, const PairCode& code, const std::vector<std::string>& addresses) {
    std::ostringstream out;
    const auto payload = service.pairingPayloadJson(addresses, true);
    if (payload) out << renderQrForTerminal(*payload);
    out << "Код подключения: " << code.code << "\n";
    out << "Действует до " << formatClock(code.expiresAt) << " (5 минут), одноразовый.\n";
    out << "В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте QR.\n";
    if (payload) out << "Данные QR (не отправляйте их другим людям):\n" << *payload << "\n";
    if (auto manual = service.pairingPayloadJson(addresses, false))
        out << "Ручной код (без секрета QR):\n" << *manual << "\n";
    return out.str();
}

std::string pendingRequestText(const PendingPairRequest& request) {
    const std::string name = request.name.empty() ? "Новое устройство" : printable(request.name);
    return "Запрос доступа: " + name + " (ID: " + request.nodeId + "), запрос " + request.requestId + "\n" +
           "Разрешайте только запрос, который вы только что начали в VEX Messenger: approve " + request.requestId +
           " — разрешить, deny " + request.requestId + " — отклонить.\n";
}

std::string requestsText(const StorageSnapshot& state) {
    if (state.pendingRequests.empty()) return "Запросов доступа нет.\n";
    std::ostringstream out;
    for (const auto& r : state.pendingRequests) {
        out << r.requestId << "  " << (r.name.empty() ? "Новое устройство" : printable(r.name)) << "  ID: " << r.nodeId
            << "  до " << formatClock(r.expiresAt) << "\n";
    }
    return out.str();
}

std::string peersText(const StorageSnapshot& state) {
    if (state.peers.empty()) return "Нет подключённых устройств.\n";
    std::ostringstream out;
    for (const auto& [peer, usage, lastAccess] : state.peers) {
        out << (peer.name.empty() ? peer.userUuid : printable(peer.name)) << "\n";
        out << "  ID: " << peer.userUuid << "\n";
        out << "  Ключ: " << peer.pubkey << "\n";
        out << "  Добавлен: " << formatTimestamp(peer.addedAt) << "\n";
        if (lastAccess) out << "  Активность: " << formatTimestamp(*lastAccess) << "\n";
        out << "  " << formatBytes(usage.bytes) << " · " << usage.files << " файлов\n";
    }
    return out.str();
}

std::string auditText(const StorageService& service) {
    const auto entries = service.listAudit();
    if (entries.empty()) return "Журнал пуст.\n";
    std::ostringstream out;
    for (const auto& e : entries) {
        out << formatTimestamp(e.ts) << " · " << operationLabel(e.op) << " · " << resultLabel(e.result);
        if (e.userUuid) out << " · устройство: " << *e.userUuid;
        if (e.hash) out << " · hash: " << (e.hash->size() > 12 ? e.hash->substr(0, 12) + "…" : *e.hash);
        if (e.size > 0) out << " · " << formatBytes(e.size);
        if (!e.detail.empty()) out << " · " << printable(e.detail);
        out << "\n";
    }
    return out.str();
}

std::string blobsText(const StorageService& service) {
    const auto blobs = service.listStoredBlobs();
    if (blobs.empty()) return "Хранилище пусто.\n";
    std::ostringstream out;
    for (const auto& b : blobs) {
        out << b.hash << "  " << formatBytes(b.size) << "  устройство: " << b.userUuid
            << "  последний доступ: " << formatTimestamp(b.lastAccess) << "\n";
    }
    const UsageSums usage = service.globalUsage();
    out << "Всего: " << formatBytes(usage.bytes) << " · " << usage.files << "\n";
    return out.str();
}

std::string helpText() {
    return "Команды:\n"
           "  pair                 выдать код подключения телефона (QR)\n"
           "  status               состояние сервера и диагностика\n"
           "  requests             запросы доступа, ожидающие решения\n"
           "  approve ID           разрешить запрос доступа\n"
           "  deny ID              отклонить запрос доступа\n"
           "  peers                подключённые устройства\n"
           "  revoke ID [wipe]     отключить устройство (wipe — удалить его данные)\n"
           "  pin DIGITS | pin off задать PIN из 8–12 цифр или выключить его\n"
           "  open-pairing on|off  подключение по коду без подтверждения\n"
           "  audit                журнал операций\n"
           "  blobs                сохранённые объекты\n"
           "  stop | start         остановить или запустить сервер\n"
           "  help                 эта справка\n"
           "  quit                 остановить хранилище и выйти\n";
}

}  // namespace vex::cli
