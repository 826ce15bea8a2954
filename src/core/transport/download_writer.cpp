/*
 * Sends a blob range as an HTTP response, alternating reads and writes over a single buffer. The
 * first piece is read before the header, so a failure there can still be reported by returning
 * false; later failures are thrown. One serializer carries the header and the whole body, and its
 * buffer body is pointed at each new piece in turn.
 */
#include "transport/download_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "storage/blob_store.h"
#include "transport/error_status.h"
#include "util/errors.h"
#include "util/tupled.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace ryx_limits;

namespace {

// A read of a download that never waits for the disk on the loop.
Task<std::size_t> readBlob(std::shared_ptr<BlobFile> file, std::int64_t offset, std::uint8_t* out, std::size_t size) {
    // No result or zero bytes from the cached read is not final; the full read on the pool
    // decides.
    if (auto got = file->readCachedAt(offset, out, size); got && *got > 0) co_return *got;
    // The job shares ownership of the file, but out is a bare pointer: the caller's buffer must
    // stay in place until the await finishes.
    auto read = [file = std::move(file), offset, out, size] { return file->readAt(offset, out, size); };
    co_return co_await offload(std::move(read));
}

}  // namespace

Task<bool> writeDownload(beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keepAlive,
                         const ExpectPeer& expect) {
    std::vector<std::uint8_t> chunk;
    std::size_t have = 0;
    if (reply.file && reply.length > 0) {
        const bool small = reply.length <= static_cast<std::int64_t>(kSmallDownload);
        // A 10,000-byte reply gets a buffer of exactly that size, a 1,000,000-byte one gets
        // 262,144 bytes.
        chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(reply.length, small ? kSmallDownload : kDownloadChunk)));
        std::exception_ptr unreadable;
        try {
            // A read may return less than asked. A small download repeats until the buffer is
            // full, since it goes out in one write; a large one takes a single read, because the
            // loop below sends whatever length arrived.
            do {
                const std::size_t got = co_await readBlob(reply.file, reply.offset + static_cast<std::int64_t>(have),
                                                          chunk.data() + have, chunk.size() - have);
                if (got == 0) throw StateError("blob file ended before its length");
                have += got;
            } while (small && have < chunk.size());
        } catch (...) {
            unreadable = std::current_exception();
        }
        if (unreadable) {
            std::cerr << "download failed: " << errorText(unreadable) << std::endl;
            co_return false;
        }
    }

    http::response<http::buffer_body> res{static_cast<http::status>(reply.status), version};
    res.set("content-type", "application/octet-stream");
    res.set("accept-ranges", "bytes");
    if (!reply.contentRange.empty()) res.set("content-range", reply.contentRange);
    // A 416 has no body; its zero length keeps the connection usable.
    res.set("content-length", std::to_string(reply.file ? reply.length : 0));
    // What this writes depends on the version: HTTP/1.1 names only a close, HTTP/1.0 only a
    // keep-alive.
    res.keep_alive(keepAlive);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = reply.file && reply.length > 0;
    http::response_serializer<http::buffer_body> sr{res};

    if (reply.file && reply.length > 0 && reply.length <= static_cast<std::int64_t>(kSmallDownload)) {
        // A small download goes out with its header in one write.
        res.body().data = chunk.data();
        // The read loop has filled the buffer, so its size equals the content-length.
        res.body().size = chunk.size();
        res.body().more = false;
        expect(kWriteStallTimeout);
        auto [ec, n] = co_await http::async_write(stream, sr, tupled);
        if (ec) throw ConnectionLost{};
        co_return true;
    }

    expect(kWriteStallTimeout);
    auto [hec, hn] = co_await http::async_write_header(stream, sr, tupled);
    if (hec) throw ConnectionLost{};

    if (reply.file && reply.length > 0) {
        // A read error from here on, after the header, ends the connection
        // with a truncated body.
        std::int64_t offset = reply.offset + static_cast<std::int64_t>(have);
        // remaining counts the bytes not yet read, so it is already lowered by the piece waiting
        // in the buffer. With full reads, 600,000 bytes go out as 262,144, 262,144 and 75,712, and
        // remaining is 337,856, 75,712 and 0 at those writes.
        std::int64_t remaining = reply.length - static_cast<std::int64_t>(have);
        std::size_t got = have;
        for (;;) {
            res.body().data = chunk.data();
            res.body().size = got;
            res.body().more = remaining > 0;
            // The deadline is renewed for each piece, so it bounds a stall and not the length of
            // the whole download.
            expect(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(stream, sr, tupled);
            // need_buffer is how the serializer says that it has used up this piece and wants the
            // next; it is not a failure.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw ConnectionLost{};
            if (remaining == 0) break;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunk.size()));
            // The buffer may be overwritten here only because the write before it has completed.
            got = co_await readBlob(reply.file, offset, chunk.data(), want);
            if (got == 0) throw StateError("blob file ended before its length");
            offset += static_cast<std::int64_t>(got);
            remaining -= static_cast<std::int64_t>(got);
        }
    }
    if (!sr.is_done()) {
        // Null data with more unset tells the serializer that no bytes follow, which lets it
        // complete a message still open after the header.
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        expect(kWriteStallTimeout);
        auto [ec, n] = co_await http::async_write(stream, sr, tupled);
        if (ec) throw ConnectionLost{};
    }
    co_return true;
}

}  // namespace vex
