// The fifo kind of sender: cliairplay and the ffmpeg that feeds it through a pipe, in one process group of their
// own, their output read as lines into one queue, and commands written into the fifo cliairplay opens for
// reading. Also what both kinds of sender share: the line queue they read their programs' lines through, and the
// sender over a play's programs (its lines, its commands, its end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/fs/descriptor.h"

namespace halvane::delivery::airplay {

// Lines of several streams in arrival order, then one end marker once every stream has ended. One reader, on
// the event loop. The queue is bounded, since a program may write faster than the play reads, or go on writing
// while nobody reads (a command waiting for the fifo, a stop waiting for the programs): past LINE_QUEUE_LINES
// lines or LINE_QUEUE_BYTES of text the oldest lines are dropped, so the latest (a failure, the end of the
// sound) are the ones kept. The lines dropped are counted and logged once, with the end marker
// ("delivery.airplay_cli.lines_dropped", warning).
inline constexpr std::size_t LINE_QUEUE_LINES = 4096;
inline constexpr std::size_t LINE_QUEUE_BYTES = std::size_t{1} << 20;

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
  std::size_t text_bytes_ = 0;  // of the lines in items_
  std::uint64_t dropped_ = 0;
  int open_streams_;
  bool ended_ = false;
  std::shared_ptr<async::Event> arrived_;
};

// A command's lines as cliairplay reads them: each followed by a line feed. ValueError for a line that is not
// ASCII.
std::string command_bytes(const std::vector<std::string>& lines);

// One play's programs, whichever the kind, as their sender and the tasks that serve them (pumps, openers,
// feeders) share them: the queue of the programs' lines, those tasks, and the kind's own ways to command the
// programs and end them. Everything runs on the play's event loop. Held by shared_ptr, so that a sender
// dropped early never pulls it from under a task.
class Programs : public std::enable_shared_from_this<Programs> {
 public:
  Programs(int streams, const async::Executor& executor) : lines(streams), tasks(executor) {}
  virtual ~Programs() = default;
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // A command's bytes (command_bytes), written into cliairplay's command channel: false when it is not reading.
  virtual async::Awaitable<bool> write_command(const std::string& bytes) = 0;
  // As Sender::finish.
  virtual async::Awaitable<std::optional<int>> finish(double timeout_s) = 0;
  // Kills whatever of the programs still runs and cuts what serves them; any number of times.
  virtual void kill_remaining() = 0;

  // Starts the task `task_name`, which reads the lines of `stream` into the queue as the stream `name` and
  // counts that stream as ended at its end.
  void pump(std::string task_name, std::string name, halvane::fs::Descriptor stream);

  LineQueue lines;
  async::TaskSet tasks;
};

// The sender over one play's programs. Dropped before finish (its play's task destroyed), it kills what of
// the play still runs and cancels the play's tasks, so that nothing of the play runs on.
class ProgramsSender final : public Sender {
 public:
  explicit ProgramsSender(std::shared_ptr<Programs> programs) : programs_(std::move(programs)) {}
  ~ProgramsSender() override;

  async::Awaitable<NextLine> next_line(double timeout_s) override;
  async::Awaitable<bool> command(std::vector<std::string> lines) override;
  async::Awaitable<std::optional<int>> finish(double timeout_s) override;

 private:
  std::shared_ptr<Programs> programs_;
};

// Starts the programs of a command and answers its running sender: the loopback kind through
// dependencies.loopback_spawn, the fifo kind here. Raises fs::SystemError when a program cannot be started
// (nothing of the play runs then), ValueError for a fifo command without its fifo.
async::Awaitable<std::shared_ptr<Sender>> spawn_sender(const SenderCommand& command, const Dependencies& dependencies);

}  // namespace halvane::delivery::airplay
