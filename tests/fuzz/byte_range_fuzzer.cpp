// The "range" header of a download against a blob size taken from the input.
#include <cstring>

#include "fuzz_support.h"
#include "transport/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    std::int64_t blobSize = 1000;
    if (size >= 8) {
        std::memcpy(&blobSize, data, 8);
        data += 8;
        size -= 8;
        // Blob files are at most 512 MiB; also try the extremes of the type.
        if (blobSize != INT64_MAX && blobSize != INT64_MIN) blobSize %= (std::int64_t(1) << 40);
    }
    const auto range = _parseByteRange(fuzz::text(data, size), blobSize);
    if (range) {
        fuzz::check(range->start >= 0 && range->start <= range->end, "range is ordered");
        fuzz::check(range->end < blobSize, "range ends inside the blob");
    }
    return 0;
}
