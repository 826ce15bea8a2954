#include "storage/s3/s3_connection_check.h"

#include <vector>

#include "util/crypto.h"
#include "util/bytes.h"

namespace vex {

void checkS3Connection(const std::shared_ptr<S3Client>& client) {
    // A fresh name each time: two checks at once do not trip over each other.
    const auto nonce = crypto::randomBytes(16);
    const std::string key = std::string(kS3CheckPrefix) + toHex(nonce);
    const std::string payload = "vex storage connection check " + toHex(nonce) + "\n";

    client->ensureBucket();  // as the node does at start
    client->putBytes(key, payload);
    std::string read;
    try {
        auto reader = openS3Object(client, key);
        if (!reader) throw BlobBackendUnavailable(translatable("хранилище не вернуло только что записанный объект"));
        std::vector<std::uint8_t> buf(payload.size() + 1);
        std::int64_t offset = 0;
        while (offset < reader->size()) {
            const std::size_t n = reader->readAt(offset, buf.data(), buf.size());
            if (n == 0) break;
            read.append(reinterpret_cast<const char*>(buf.data()), n);
            offset += static_cast<std::int64_t>(n);
            if (read.size() > payload.size()) break;
        }
    } catch (...) {
        try {
            client->remove(key);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    client->remove(key);
    if (read != payload) throw BlobBackendUnavailable(translatable("хранилище вернуло не те данные, что были записаны"
                                                                   ));
    if (client->head(key)) throw BlobBackendUnavailable(translatable("хранилище не удалило проверочный объект"));
}

}  // namespace vex
