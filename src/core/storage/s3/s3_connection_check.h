#pragma once
// "Проверить подключение": proves that a bucket can be used as the blob
// store before it is chosen, by writing one small object, reading it back
// and deleting it. A missing bucket is created first, as a node does at start. The object lives outside users/, so no blob walk (GC, the
// orphan scan, migration) ever sees it, even when the delete is lost.
//
// Blocks (meant for the offload pool). On failure: BlobBackendUnavailable
// with the reason as a person reads it (no secrets in it).
#include <memory>

#include "storage/s3/s3_client.h"

namespace vex {

inline constexpr const char* kS3CheckPrefix = "vex-connection-check/";

void checkS3Connection(const std::shared_ptr<S3Client>& client);

}  // namespace vex
