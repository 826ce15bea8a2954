#include "transport/request_body_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <span>
#include <vector>

#include "transport/error_status.h"
#include "util/crypto.h"
#include "util/disk_space.h"
#include "util/tupled.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace ryx_limits;

namespace {

bool expectsContinue(const http::request_header<>& header) {
    return beast::iequals(header[http::field::expect], "100-continue");
}

}  // namespace

bool UploadRoom::roomFor(std::uint64_t bytes) {
    if (bytes > _vouchedFor) {
        if (_leavesReserve(bytes + kRoomAhead)) _vouchedFor = bytes + kRoomAhead;
        else if (_leavesReserve(bytes)) _vouchedFor = bytes;
        else return false;
    }
    _vouchedFor -= bytes;
    return true;
}

Task<RequestBody> readRequestBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                  const BodyPlan& plan, const ExpectPeer& expect) {
    const std::uint64_t limit = plan.limit;
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto declared = parser.content_length(); declared && *declared > limit) throw PayloadTooLarge{};

    RequestBody body;
    std::unique_ptr<UploadSpool> spool;
    std::optional<UploadRoom> room;
    if (plan.spoolPath) {
        room.emplace([folder = plan.spoolPath->parent_path()](std::uint64_t bytes) {
            return leavesReserve(folder, bytes);
        });
        const auto declared = parser.content_length();
        if (!room->roomToStart(declared.value_or(0)))
            body.noRoom = true;
        else if (declared && *declared <= kHeldUploadLimit)
            body.held = true;
        else
            spool = std::make_unique<UploadSpool>(*plan.spoolPath);
    }
    // A held body is read straight into its bytes (the framing lets no more
    // than the declared length arrive).
    if (body.held) body.bytes.resize(static_cast<std::size_t>(*parser.content_length()));
    crypto::Sha256 hasher;  // of a body that is not spooled; the spool hashes its own
    if (!parser.is_done()) {
        if (expectsContinue(parser.get())) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            expect(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(stream, cont, tupled);
            if (ec) throw ConnectionLost{};
        }
        // A spooled or held body is read into its own place; only other bodies need this.
        std::vector<std::uint8_t> chunk(spool || body.held ? 0 : kBodyChunk);
        // Each socket read fills at most the buffer's free capacity: without
        // room, a large body would arrive 512 bytes per system call.
        buffer.reserve(kBodyChunk);
        while (!parser.is_done()) {
            // A spooled body is parsed straight into the spool's buffer.
            std::span<std::uint8_t> into(chunk.data(), chunk.size());
            if (spool) into = spool->space();
            if (body.held) into = std::span<std::uint8_t>(body.bytes).subspan(static_cast<std::size_t>(body.length));
            parser.get().body().data = into.data();
            parser.get().body().size = into.size();
            expect(kBodyStallTimeout);
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (isHttpProtocolError(ec)) throw BadRequest{};
                throw ConnectionLost{};
            }
            const std::size_t got = into.size() - parser.get().body().size;
            if (got == 0) continue;
            body.length += static_cast<std::int64_t>(got);
            if (static_cast<std::uint64_t>(body.length) > limit) throw PayloadTooLarge{};
            const ByteView piece(into.data(), got);
            if (spool && room->roomFor(got)) {
                co_await spool->commit(got);
                continue;
            }
            if (spool) {
                hasher = co_await spool->abandon();
                hasher.update(piece);
                spool.reset();  // removes the partial spool file (and the piece read into it)
                chunk.resize(kBodyChunk);
                body.noRoom = true;
                continue;
            }
            hasher.update(piece);  // a few KiB at most when held: cheaper here than a trip off the loop
            if (plan.keepBytes) body.bytes.insert(body.bytes.end(), piece.begin(), piece.end());
        }
    }
    if (spool) {
        body.digestHex = co_await spool->finish();
        body.spool = std::move(spool);
    } else {
        body.digestHex = hasher.finishHex();
    }
    co_return body;
}

}  // namespace vex
