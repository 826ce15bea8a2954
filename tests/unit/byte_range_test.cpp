/*
 * Checks how a Range header value and a blob size become an inclusive start and end, or nothing
 * when no range can be served. A table drives the parser through open-ended, suffix, cut-off,
 * malformed and overflowing input, and a second test tries several forms against size zero. No
 * state is shared between calls, so a new case is one more row.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <limits>

#include "transport/byte_range.h"

using namespace vex;

namespace {

struct RangeCase {
    const char* header;
    std::int64_t size;
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // nothing: unsatisfiable
};

}  // namespace

TEST(ByteRange, FollowsTheRangeTable) {
    using R = std::pair<std::int64_t, std::int64_t>;
    // Both ends are inclusive, so a blob of 1000 bytes ends at 999. "bytes=-100" starts at 1000 -
    // 100 = 900, a suffix longer than the blob starts at 0, and an end past the blob is cut to
    // 999.
    const RangeCase cases[] = {
        {"bytes=0-499", 1000, R{0, 499}},
        {"bytes=500-", 1000, R{500, 999}},
        {"bytes=-100", 1000, R{900, 999}},
        {"bytes=-5000", 1000, R{0, 999}},
        {"bytes=900-5000", 1000, R{900, 999}},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=5-3", 1000, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"Bytes=0-1", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        // Beyond the table: single byte ranges, whitespace, malformed numbers.
        {"bytes=0-0", 1000, R{0, 0}},
        {"bytes=999-999", 1000, R{999, 999}},
        {"bytes=-1", 1000, R{999, 999}},
        {"bytes=-1000", 1000, R{0, 999}},
        {"bytes= 10-20 ", 1000, R{10, 20}},
        {"bytes=", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=10", 1000, std::nullopt},
        {"bytes=a-5", 1000, std::nullopt},
        {"bytes=5-b", 1000, std::nullopt},
        {"bytes=0--5", 1000, std::nullopt},
        {"bytes=0-99999999999999999999", 1000, std::nullopt},
        {"bytes=0x10-", 1000, std::nullopt},
        // An empty blob has no satisfiable range; a size that cannot occur must not overflow.
        {"bytes=0-", 0, std::nullopt},
        {"bytes=-1", 0, std::nullopt},
        {"bytes=0-", std::numeric_limits<std::int64_t>::min(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = _parseByteRange(c.header, c.size);
        // A mismatch ends the test here, because the checks below would otherwise dereference an
        // empty expected.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.header;
        if (got) {
            EXPECT_EQ(got->start, c.expected->first) << c.header;
            EXPECT_EQ(got->end, c.expected->second) << c.header;
        }
    }
}

TEST(ByteRange, NothingIsSatisfiableForAnEmptyBlob) {
    for (const char* header : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-100", "bytes=0-99"})
        EXPECT_FALSE(_parseByteRange(header, 0).has_value()) << header;
}
