// The event loop's stream over one end of a pipe: a POSIX stream descriptor, or on Windows a stream handle over a
// pipe end opened for overlapped I/O. Private to process/: each system's form gives own_stream, the rest (the
// line pump, the pipe writer) is written once over Stream.
#pragma once

#include <boost/system/error_code.hpp>

#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"

namespace halvane::process::detail {

#if defined(_WIN32)
using Stream = boost::asio::windows::stream_handle;
#else
using Stream = boost::asio::posix::stream_descriptor;
#endif

// A stream on `executor` over a number or handle of its own for what `end` holds; `end` is closed either way, so
// that the two owners never close one number twice. Not open, with `error` set, when it cannot be had.
Stream own_stream(const async::Executor& executor, fs::Descriptor end, boost::system::error_code& error);

}  // namespace halvane::process::detail
