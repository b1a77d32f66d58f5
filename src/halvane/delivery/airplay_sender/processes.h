// The fifo kind of sender: cliairplay and the ffmpeg that feeds it through a pipe, in one process group of their
// own, their output read as lines into one queue, and commands written into the fifo cliairplay opens for
// reading. Also the line queue that both kinds of sender read their programs' lines through.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "halvane/delivery/airplay_sender.h"

namespace halvane::delivery::airplay_sender {

// Lines of several streams in arrival order, then one end marker once every stream has ended. One reader.
class LineQueue {
 public:
  explicit LineQueue(int streams);
  // A raw line of `stream`: decoded as UTF-8 with ill-formed bytes replaced and stripped at both ends.
  void push(std::string stream, std::string_view raw);
  // One stream has ended; after the last, the end marker.
  void stream_ended();
  // As Sender::next_line: a wait that runs out takes nothing out of the queue.
  async::Awaitable<NextLine> next(double timeout_s);

 private:
  void notify();

  std::deque<std::optional<Line>> items_;
  int open_streams_;
  bool ended_ = false;
  std::shared_ptr<async::Event> arrived_;
};

// A command's lines as cliairplay reads them: each followed by a line feed. ValueError for a line that is not
// ASCII.
std::string command_bytes(const std::vector<std::string>& lines);

// Starts the programs of a command and answers its running sender: the loopback kind through
// dependencies.loopback_spawn, the fifo kind here. Raises fs::SystemError when a program cannot be started
// (nothing of the play runs then), ValueError for a fifo command without its fifo.
async::Awaitable<std::shared_ptr<Sender>> spawn_sender(const SenderCommand& command, const Dependencies& dependencies);

}  // namespace halvane::delivery::airplay_sender
