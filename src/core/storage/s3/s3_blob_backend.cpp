/*
 * Maps the blob backend's operations onto S3 requests. Each coroutine packs a blocking client call
 * into a job that holds its own copies of the arguments and the shared client, then awaits call(),
 * which runs it on the offload pool and updates the stored problem. Listing goes one page at a
 * time through S3Lister, whose requests pass through the same call().
 */
#include "storage/s3/s3_blob_backend.h"

#include "storage/blob_store.h"

namespace vex {

namespace {

class S3Lister : public BlobLister {
public:
    S3Lister(S3BlobBackend& backend, std::string prefix) : _backend(backend), _prefix(std::move(prefix)) {}

    Task<std::optional<std::vector<BlobObject>>> next() override {
        if (_done) co_return std::nullopt;
        auto fetch = [client = _backend.client(), prefix = _prefix, cursor = _cursor] {
            return client->list(prefix, cursor);
        };
        S3ListPage page = co_await _backend.call(std::move(fetch));
        _cursor = page.continuation;
        // An empty cursor stands for both the first page and no further page, so _done tells them
        // apart; without it the next call would list from the start again.
        _done = !_cursor;
        // An empty page with a continuation is handed on as an empty vector: only nullopt ends the
        // listing.
        if (page.objects.empty() && _done) co_return std::nullopt;
        co_return std::move(page.objects);
    }

private:
    S3BlobBackend& _backend;
    std::string _prefix;
    std::optional<std::string> _cursor;
    bool _done = false;
};

}  // namespace

Task<bool> S3BlobBackend::storeSpool(std::string key, std::filesystem::path spool, std::int64_t size,
                                     std::string sha256Hex) {
    // A blob that is there is complete: no second upload.
    auto job = [client = _client, key, spool, size, sha256Hex] {
        if (client->head(key)) return false;
        client->putFile(key, spool, size, sha256Hex);
        return true;
    };
    co_return co_await call(std::move(job));
}

Task<bool> S3BlobBackend::exists(std::string key) {
    auto job = [client = _client, key] { return client->head(key).has_value(); };
    co_return co_await call(std::move(job));
}

Task<std::optional<BlobFile>> S3BlobBackend::open(std::string key) {
    auto job = [client = _client, key] { return openS3Object(client, key); };
    std::unique_ptr<BlobReader> reader = co_await call(std::move(job));
    if (!reader) co_return std::nullopt;
    co_return std::optional<BlobFile>(std::in_place, std::move(reader));
}

Task<bool> S3BlobBackend::remove(std::string key) {
    auto job = [client = _client, key] {
        // The client's remove gives no result, so head comes first to tell whether the object was
        // there.
        if (!client->head(key)) return false;
        client->remove(key);
        return true;
    };
    co_return co_await call(std::move(job));
}

Task<void> S3BlobBackend::removePrefix(std::string prefix) {
    auto job = [client = _client, prefix] {
        std::optional<std::string> cursor;
        do {
            // Deleting while listing shifts the pages: list from the start again.
            S3ListPage page = client->list(prefix, std::nullopt);
            for (const BlobObject& object : page.objects) client->remove(object.key);
            cursor = page.continuation;
        } while (cursor);
    };
    co_await call(std::move(job));
}

std::unique_ptr<BlobLister> S3BlobBackend::list() { return std::make_unique<S3Lister>(*this, "users/"); }

}  // namespace vex
