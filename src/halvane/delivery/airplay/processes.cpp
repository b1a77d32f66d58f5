// The fifo kind's two programs, and what both kinds of sender share: the line queue, the line pumps and the
// sender over a play's programs. Everything here runs on the play's event loop: the fifo opener and three line
// pumps are tasks started with the sender and owned by it; they hold the shared state, so a sender dropped
// early (its play's task destroyed with the loop) leaves nothing behind but what the children's own
// destructors kill and reap.
#include "halvane/delivery/airplay/processes.h"

#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/async/limit.h"
#include "halvane/error_types.h"
#include "halvane/logging.h"
#include "halvane/process/pipe_writer.h"
#include "halvane/process/process.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay {

// The sender's logger, which both kinds of sender log their programs' lines under (the same alias as the
// command-line sender's own).
using log = logging::ModuleLogger<"halvane.delivery.airplay_cli">;

LineQueue::LineQueue(int streams) : open_streams_(streams), arrived_(std::make_shared<async::Event>()) {}

void LineQueue::notify() { std::exchange(arrived_, std::make_shared<async::Event>())->set(); }

void LineQueue::push(std::string stream, std::string_view raw) {
  Line line{std::move(stream), std::string(text::strip(text::decode_replace(raw)))};
  text_bytes_ += line.text.size();
  items_.push_back(std::move(line));
  // Only lines are dropped: the end marker comes after the last line, once no line can follow.
  while ((items_.size() > LINE_QUEUE_LINES || text_bytes_ > LINE_QUEUE_BYTES) && items_.front()) {
    text_bytes_ -= items_.front()->text.size();
    items_.pop_front();
    ++dropped_;
  }
  notify();
}

void LineQueue::stream_ended() {
  if (--open_streams_ != 0) return;
  if (dropped_ != 0) {
    log().warning("delivery.airplay_cli.lines_dropped", {{"dropped", dropped_}});
  }
  items_.push_back(std::nullopt);
  notify();
}

async::Awaitable<NextLine> LineQueue::next(double timeout_s) {
  const async::Clock& clock = async::system_clock();
  const double deadline = clock.monotonic() + timeout_s;
  for (;;) {
    if (ended_) co_return NextLine{.line = std::nullopt, .ended = true};
    if (!items_.empty()) {
      std::optional<Line> item = std::move(items_.front());
      items_.pop_front();
      if (item) text_bytes_ -= item->text.size();
      if (!item) {  // the end marker: ended from now on
        ended_ = true;
        continue;
      }
      co_return NextLine{.line = std::move(item), .ended = false};
    }
    auto arrived = arrived_;  // kept by this wait even when a push replaces it
    if (std::isinf(timeout_s)) {
      co_await arrived->wait();
    } else if (!co_await arrived->wait_for(deadline - clock.monotonic())) {
      co_return NextLine{};
    }
  }
}

std::string command_bytes(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) {
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x80) throw ValueError("a command line must be ASCII");
    }
    bytes += line + "\n";
  }
  return bytes;
}

namespace {

namespace fs = halvane::fs;

async::Awaitable<void> read_lines(std::shared_ptr<Programs> programs, std::string name, fs::Descriptor stream) {
  struct Ended {
    Programs& programs;
    ~Ended() { programs.lines.stream_ended(); }
  } ended{*programs};
  co_await process::pump_lines(std::move(stream), [&](std::string raw) { programs->lines.push(name, raw); });
}

}  // namespace

void Programs::pump(std::string task_name, std::string name, fs::Descriptor stream) {
  auto held = std::make_shared<fs::Descriptor>(std::move(stream));
  tasks.start(std::move(task_name), [self = shared_from_this(), name = std::move(name), held]() {
    return read_lines(self, name, std::move(*held));
  });
}

ProgramsSender::~ProgramsSender() {
  // A play that never reached finish (its task destroyed): nothing of it may run on.
  programs_->kill_remaining();
  programs_->tasks.cancel_all();
}

async::Awaitable<NextLine> ProgramsSender::next_line(double timeout_s) {
  auto programs = programs_;
  co_return co_await programs->lines.next(timeout_s);
}

async::Awaitable<bool> ProgramsSender::command(std::vector<std::string> lines) {
  auto programs = programs_;
  const std::string bytes = command_bytes(lines);
  co_return co_await programs->write_command(bytes);
}

async::Awaitable<std::optional<int>> ProgramsSender::finish(double timeout_s) {
  auto programs = programs_;
  co_return co_await programs->finish(timeout_s);
}

namespace {

// cliairplay fed by ffmpeg through a pipe, in one process group, with commands through a fifo.
struct Processes final : Programs {
  Processes(const async::Executor& executor, double open_timeout_s)
      : Programs(3, executor), open_timeout_s(open_timeout_s) {}

  std::unique_ptr<process::LoopChild> sender;
  std::unique_ptr<process::LoopChild> decoder;
  int group = -1;
  std::string cmdpipe;
  double open_timeout_s;
  async::Event opened;  // the opener has answered, or finish stopped it
  fs::Descriptor fifo;
  bool closed = false;
  async::Task opener;

  bool anything_runs() const { return !sender->ended() || !decoder->ended(); }

  void kill_remaining() override {
    if (anything_runs()) process::kill_group(group);
  }

  async::Awaitable<bool> write_command(const std::string& bytes) override;
  async::Awaitable<std::optional<int>> finish(double timeout_s) override;
};

async::Awaitable<bool> Processes::write_command(const std::string& bytes) {
  // A wait that runs out leaves the opener running for the next command. (Awaited apart from the test: g++ 12
  // builds a broken frame for this coroutine when the wait stands inside a negated condition.)
  const bool open = co_await opened.wait_for(open_timeout_s);
  if (!open || closed || !fifo.valid()) co_return false;
  // One write: the few bytes of a command go into the fifo whole or not at all.
  co_return process::write_whole(fifo.get(), bytes);
}

async::Awaitable<std::optional<int>> Processes::finish(double timeout_s) {
  std::optional<int> status;
  if (timeout_s > 0 && co_await sender->wait_for(timeout_s)) status = sender->status();
  closed = true;
  co_await async::end_within(opener, 0);
  fifo = fs::Descriptor();
  opened.set();
  kill_remaining();
  co_await sender->wait_shielded();
  co_await decoder->wait_shielded();
  // The pumps end at the end of their streams, so every line written is in the queue before the end marker.
  co_await tasks.join_all();
  co_return status;
}

// Opens the fifo for writing without blocking, trying again while cliairplay has not opened it for reading
// (ENXIO); gives up once cliairplay has ended or the fifo cannot be opened (it removes the fifo as it exits).
async::Awaitable<void> open_cmdpipe(std::shared_ptr<Processes> state) {
  while (!state->sender->ended()) {
    process::FifoOpening opening = process::open_fifo_for_writing(state->cmdpipe);
    if (opening.fd.valid()) {
      state->fifo = std::move(opening.fd);
      break;
    }
    if (!opening.no_reader_yet) break;
    co_await async::sleep(CMDPIPE_POLL_S);
  }
  state->opened.set();
}

}  // namespace

async::Awaitable<std::shared_ptr<Sender>> spawn_sender(const SenderCommand& command, const Dependencies& dependencies) {
  if (command.loopback) {
    if (!dependencies.loopback_spawn) throw RuntimeError("the loopback kind of sender is not available here");
    co_return co_await dependencies.loopback_spawn(command);
  }
  if (!command.cmdpipe) throw ValueError("a fifo sender command needs its fifo");
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<Processes>(executor, dependencies.cmdpipe_open_timeout_s);
  state->cmdpipe = *command.cmdpipe;
  {
    // Our copies of the feed close at the end of this block, whatever happens: from then on the pipe joins
    // the two programs alone, so each sees the other's end.
    process::InputPipe feed = process::make_input_pipe();
    const fs::Descriptor feed_read = std::move(feed.child_end);
    const fs::Descriptor feed_write = std::move(feed.our_end);
    process::Spawn sender{.argv = command.sender,
                          .in = process::Redirect::from(feed_read.get()),
                          .out = process::Redirect::pipe(),
                          .err = process::Redirect::pipe(),
                          .process_group = 0,
                          .environment = std::nullopt};
    state->sender = std::make_unique<process::LoopChild>(executor, sender);
    state->group = state->sender->pid();
    process::Spawn decoder{.argv = command.decoder,
                           .in = process::Redirect::null_device(),
                           .out = process::Redirect::from(feed_write.get()),
                           .err = process::Redirect::pipe(),
                           .process_group = state->group,
                           .environment = std::nullopt};
    try {
      state->decoder = std::make_unique<process::LoopChild>(executor, decoder);
    } catch (const fs::SystemError&) {
      process::kill_group(state->group);
      state->sender.reset();  // reaps it
      throw;
    }
  }
  state->opener = state->tasks.start("airplay-cmdpipe", [state]() { return open_cmdpipe(state); });
  state->pump("airplay-sender-lines", "sender", state->sender->take_err());
  state->pump("airplay-setup-lines", "setup", state->sender->take_out());
  state->pump("airplay-decoder-lines", "decoder", state->decoder->take_err());
  co_return std::make_shared<ProgramsSender>(state);
}

}  // namespace halvane::delivery::airplay
