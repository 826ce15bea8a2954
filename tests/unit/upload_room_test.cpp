#include <gtest/gtest.h>

#include <cstdint>

#include "transport/request_body_reader.h"

using namespace vex;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A file system with `headroom` bytes above the reserve, filled by the
// upload's accepted pieces; counts the looks at it.
struct FileSystem {
    std::uint64_t headroom = 0;
    std::uint64_t written = 0;
    int looks = 0;
    UploadRoom room() {
        return UploadRoom([this](std::uint64_t bytes) {
            ++looks;
            return written + bytes <= headroom;
        });
    }
};

}  // namespace

// An upload never writes past the reserve, and far from it looks at the file
// system about once per MiB, not once per piece.
TEST(UploadRoom, StopsAtTheReserveAndLooksOncePerMiBAheadOfIt) {
    struct Case {
        const char* name;
        std::uint64_t headroom;
        std::uint64_t piece;
        int pieces;
        int accepted;  // pieces accepted before the first refusal (or all)
        int looks;
    };
    const Case cases[] = {
        // One look vouches for the piece and the MiB after it: 9 pieces per look.
        {"far from the reserve", 100 * MiB, 128 * KiB, 18, 18, 2},
        {"far, one byte pieces", 100 * MiB, 1, 1000, 1000, 1},
        {"piece larger than the look-ahead", 100 * MiB, 3 * MiB, 4, 4, 4},
        // Within a MiB of the reserve every piece is looked at, twice.
        {"near the reserve", 512 * KiB, 128 * KiB, 6, 4, 10},
        {"exactly at the reserve", 256 * KiB, 128 * KiB, 3, 2, 6},
        {"no room at all", 0, 1, 1, 0, 2},
        // Vouched-for bytes run out just as the reserve comes near.
        {"reserve a MiB and a half away", MiB + MiB / 2, 128 * KiB, 14, 12, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSystem fs{c.headroom};
        UploadRoom room = fs.room();
        int accepted = 0;
        for (int i = 0; i < c.pieces; ++i) {
            if (!room.roomFor(c.piece)) break;
            fs.written += c.piece;
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(fs.looks, c.looks);
        EXPECT_LE(fs.written, c.headroom);
    }
}

TEST(UploadRoom, StartsOnlyWhenTheDeclaredLengthFits) {
    FileSystem fs{10 * MiB};
    UploadRoom room = fs.room();
    EXPECT_TRUE(room.roomToStart(0));
    EXPECT_TRUE(room.roomToStart(10 * MiB));
    EXPECT_FALSE(room.roomToStart(10 * MiB + 1));
    EXPECT_EQ(fs.looks, 3);
}

// The look before the start vouches for the declared length and nothing
// beyond it: a small upload looks once, and a body without a declared
// length (chunked) looks at its first piece.
TEST(UploadRoom, TheStartVouchesForTheDeclaredBytesOnly) {
    struct Case {
        const char* name;
        std::uint64_t declared;
        std::uint64_t piece;
        int pieces;
        int looks;  // the start's included
    };
    const Case cases[] = {
        {"1 KiB in one piece", KiB, KiB, 1, 1},
        {"64 KiB in two pieces", 64 * KiB, 32 * KiB, 2, 1},
        {"no declared length", 0, KiB, 1, 2},
        {"a piece past the declared bytes", KiB, 2 * KiB, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSystem fs{10 * MiB};
        UploadRoom room = fs.room();
        ASSERT_TRUE(room.roomToStart(c.declared));
        for (int i = 0; i < c.pieces; ++i) {
            ASSERT_TRUE(room.roomFor(c.piece));
            fs.written += c.piece;
        }
        EXPECT_EQ(fs.looks, c.looks);
    }
    // Declared bytes that fit only just: vouched for, and the next byte is looked at.
    FileSystem tight{KiB};
    UploadRoom room = tight.room();
    ASSERT_TRUE(room.roomToStart(KiB));
    EXPECT_TRUE(room.roomFor(KiB));
    tight.written += KiB;
    EXPECT_FALSE(room.roomFor(1));
}
