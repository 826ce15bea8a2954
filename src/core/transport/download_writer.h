#pragma once
// Writing a download reply (ryx_reply.h) on a connection, and the read
// strategy behind it: a read that the page cache can answer is copied on the
// loop at once (the usual case, no thread hand-off); one that would wait for
// the disk runs on the worker pool. What goes out first is read before the
// header: a blob that the disk cannot read costs its own request a 500, not
// a connection cut off after a 200. A download of at most kSmallDownload
// bytes is read whole and written with its header in one write; a larger one
// streams in kDownloadChunk pieces. Node loop only.
#include <boost/beast/core/tcp_stream.hpp>

#include "transport/connection_limits.h"
#include "transport/ryx_reply.h"
#include "util/async.h"

namespace vex {

// Writes reply (reply.download) as an application/octet-stream response of
// HTTP version `version`. Returns false, with nothing written and one log
// line "download failed: ...", when the first piece could not be read: the
// caller answers 500 instead (internalErrorReply). Throws ConnectionLost when
// a write fails or stalls past kWriteStallTimeout, and the read error (or a
// StateError for a file shorter than its length) when a later piece cannot be
// read, after the header went out: the caller ends the connection, the body
// truncated. expect is called before every write.
Task<bool> writeDownload(boost::beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keepAlive,
                         const ExpectPeer& expect);

}  // namespace vex
