#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "support/test_support.h"
#include "transport/upload_spool.h"
#include "util/crypto.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

Bytes patterned(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 4093) & 0xff);
    return b;
}

Bytes fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Feeds a body the way the server does: in place through space()/commit(),
// in reads of uneven sizes, with a few copied writes in between.
Task<void> feed(UploadSpool& spool, ByteView body) {
    std::size_t step = 1;
    while (!body.empty()) {
        if (step % 5 == 0) {
            const auto n = std::min<std::size_t>(body.size(), 70'000);
            co_await spool.write(body.first(n));
            body = body.subspan(n);
        } else {
            auto room = spool.space();
            const auto n = std::min({body.size(), room.size(), std::size_t(50'000 + step * 997)});
            std::copy_n(body.begin(), n, room.begin());
            co_await spool.commit(n);
            body = body.subspan(n);
        }
        ++step;
    }
}

}  // namespace

class UploadSpoolTest : public ::testing::Test {
protected:
    asio::io_context io;
    test::TempDir tmp;
    fs::path path = tmp.path() / "body.tmp";
};

// Pieces are hashed and written in the background, in several pieces and
// past the periodic flush: the file and the hash must still be the body,
// byte for byte and in order.
TEST_F(UploadSpoolTest, FileAndHashAreTheWholeBodyInOrder) {
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1 << 20), std::size_t((19 << 20) + 4321)}) {
        const Bytes body = patterned(size);
        fs::path kept;
        {
            UploadSpool spool(path);
            const std::string digest = test::run(io, [&]() -> Task<std::string> {
                co_await feed(spool, body);
                co_return co_await spool.finish();
            }());
            EXPECT_EQ(digest, crypto::sha256Hex(body)) << size;
            kept = spool.release();
        }
        ASSERT_TRUE(fs::exists(kept)) << size;
        EXPECT_EQ(fileBytes(kept), body) << size;
        fs::remove(kept);
    }
}

// A body that runs out of room is read on and hashed without being kept:
// the hash handed back continues where the spool stopped, and the partial
// file goes with the spool.
TEST_F(UploadSpoolTest, AbandonHandsBackTheHashSoFarAndRemovesTheFile) {
    const Bytes body = patterned((3 << 20) + 777);
    const std::size_t kept = (2 << 20) + 5;
    auto spool = std::make_unique<UploadSpool>(path);
    auto hasher = test::run(io, [&]() -> Task<crypto::Sha256> {
        co_await feed(*spool, ByteView(body).first(kept));
        co_return co_await spool->abandon();
    }());
    spool.reset();
    hasher.update(ByteView(body).subspan(kept));
    EXPECT_EQ(hasher.finishHex(), crypto::sha256Hex(body));
    EXPECT_FALSE(fs::exists(path));
}

// The peer goes away mid-upload: the spool is dropped while a piece is still
// being written (and the file perhaps not yet created, which the first write
// job does). The write finishes on its own (what it uses stays alive until
// then) and its file is gone once it has; under AddressSanitizer a job that
// outlived its buffer shows as a use after free.
TEST_F(UploadSpoolTest, DroppedWhileAPieceIsWrittenLeavesNothingBehind) {
    for (int i = 0; i < 20; ++i) {
        auto spool = std::make_unique<UploadSpool>(tmp.path() / ("body" + std::to_string(i) + ".tmp"));
        const Bytes body = patterned((1 << 20) + 10);
        test::run(io, feed(*spool, body));  // the first full piece is now in flight
        spool.reset();
    }
    io.restart();
    io.run();  // lets the jobs' completions arrive
    OffloadPool::drain(io);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A spool dropped before anything was written leaves no file either, and a
// finished one that was not released goes with the spool.
TEST_F(UploadSpoolTest, NothingIsLeftOfASpoolThatWasNotReleased) {
    { UploadSpool untouched(path); }
    {
        UploadSpool finished(path);
        test::run(io, [&]() -> Task<void> {
            co_await feed(finished, patterned(1000));
            co_await finished.finish();
        }());
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A piece that cannot be written (here: past the file-size limit) must fail
// the upload, even though it was written in the background.
TEST_F(UploadSpoolTest, AWriteErrorInTheBackgroundFailsTheUpload) {
    struct LimitFileSize {
        rlimit old{};
        void (*oldHandler)(int) = nullptr;
        LimitFileSize() {
            getrlimit(RLIMIT_FSIZE, &old);
            oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
            rlimit limited = old;
            limited.rlim_cur = 3 << 20;
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~LimitFileSize() {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        }
    };
    const Bytes body = patterned(6 << 20);
    UploadSpool spool(path);
    LimitFileSize limit;
    EXPECT_THROW(test::run(io, [&]() -> Task<void> {
        co_await feed(spool, body);
        co_await spool.finish();
    }()), std::system_error);
}
