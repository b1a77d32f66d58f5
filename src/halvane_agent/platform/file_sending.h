// A file sent down a connected socket by the system itself, where it has a call for that (Linux: sendfile), so a
// server's answer goes from the page cache to the socket without passing every byte through the process. On other
// systems there is no such sender, and the caller reads and writes the bytes itself (halvane::fs::FileReader).
// Blocks only as the file system does; a sender is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "halvane/fs/reader.h"

namespace halvane_agent::platform {

class FileSender {
 public:
  // A sender of the file `file` has open (and has described), from its start; `file` must outlive it. Null on a
  // system that cannot send files itself.
  static std::unique_ptr<FileSender> of(const halvane::fs::FileReader& file);
  virtual ~FileSender() = default;

  // Holds back, for the rest of the calling thread's life, the signal a send to a peer that has gone raises (Linux:
  // SIGPIPE), so that each send on this thread need not hold it back and let it go again; one raised is still taken
  // back at once, so that it never reaches the process. For a thread that serves connections and wants no such
  // signal; a thread that never called it gets the same safety, at two more system calls a send. Never fails; does
  // nothing where the system raises no such signal.
  static void hold_back_pipe_signal() noexcept;

  // Holds back what is written to `socket` next (the answer's head) until the file's bytes fill a packet with it or
  // the connection ends, where the system can; never fails.
  virtual void hold_back_head(boost::asio::ip::tcp::socket& socket) noexcept = 0;

  // One send of up to `count` bytes, from where the last one ended, down `socket`, which it puts in non-blocking
  // mode unless it is in it already: the bytes sent, 0 at the end of the file, absent when the socket can take
  // nothing now (wait until it is writable). Raises std::system_error with the system's error (EPIPE or ECONNRESET
  // when the peer went).
  virtual std::optional<std::size_t> send_some(boost::asio::ip::tcp::socket& socket, std::size_t count) = 0;
};

}  // namespace halvane_agent::platform
