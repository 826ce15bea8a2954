#pragma once
// The S3 backend: each blob is an object of one bucket under its key. An
// upload is a single PUT (in parts above S3Client::kMultipartThreshold)
// signed with the spool's SHA-256, so the store itself checks the bytes; the
// object appears whole or not at all. Reads stream with ranges passed
// through; deletes and listings go to the bucket.
//
// All calls on the node loop; the requests run on the offload pool. Every
// failure to reach the store, or a refusal, is BlobBackendUnavailable; the
// last one's reason is kept for the status (problem()) until a request goes
// through again.
#include <memory>

#include "storage/blob_backend.h"
#include "storage/s3/s3_client.h"

namespace vex {

class S3BlobBackend : public BlobBackend {
public:
    explicit S3BlobBackend(S3Config config) : _client(std::make_shared<S3Client>(std::move(config))) {}

    std::string kind() const override { return "s3"; }
    Task<bool> storeSpool(std::string key, std::filesystem::path spool, std::int64_t size,
                          std::string sha256Hex) override;
    Task<bool> exists(std::string key) override;
    Task<std::optional<BlobFile>> open(std::string key) override;
    Task<bool> remove(std::string key) override;
    Task<void> removePrefix(std::string prefix) override;
    std::unique_ptr<BlobLister> list() override;
    std::optional<Text> problem() const override { return _problem; }

    // Blocking access for tools that run without a loop (migration, checks).
    const std::shared_ptr<S3Client>& client() const { return _client; }

    // Runs fn offloaded and keeps the store's state: a request that went
    // through clears the problem, an unreachable store sets it.
    template <class F>
    Task<std::invoke_result_t<F>> call(F fn);

private:
    std::shared_ptr<S3Client> _client;
    std::optional<Text> _problem;  // loop only
};

template <class F>
Task<std::invoke_result_t<F>> S3BlobBackend::call(F fn) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            // Offloaded jobs return a value (see util/async.h on GCC 12).
            auto job = [fn = std::move(fn)]() mutable {
                fn();
                return true;
            };
            co_await offload(std::move(job));
            _problem.reset();
            co_return;
        } else {
            auto result = co_await offload(std::move(fn));
            _problem.reset();
            co_return result;
        }
    } catch (const BlobBackendUnavailable& e) {
        _problem = e.text();
        throw;
    }
}

}  // namespace vex
