// The fifo kind's two programs. Everything here runs on the play's event loop: the fifo opener and three line
// pumps are tasks started with the sender and owned by it; they hold the shared state, so a sender dropped
// early (its play's task destroyed with the loop) leaves nothing behind but what the children's own
// destructors kill and reap.
#include "halvane/delivery/airplay/processes.h"

#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane/logging.h"
#include "halvane/process/pipe_writer.h"
#include "halvane/process/process.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay_sender {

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

class Processes final : public Sender {
 public:
  struct State {
    State(const async::Executor& executor) : tasks(executor) {}
    std::unique_ptr<process::LoopChild> sender;
    std::unique_ptr<process::LoopChild> decoder;
    int group = -1;
    std::string cmdpipe;
    LineQueue lines{3};
    async::Event opened;  // the opener has answered, or finish stopped it
    fs::Descriptor fifo;
    bool closed = false;
    async::TaskSet tasks;
    async::Task opener;

    bool anything_runs() const { return !sender->ended() || !decoder->ended(); }
  };

  Processes(std::shared_ptr<State> state, double open_timeout_s)
      : state_(std::move(state)), open_timeout_s_(open_timeout_s) {}

  ~Processes() override {
    // A play that never reached finish (its task destroyed): nothing of it may run on.
    if (state_->anything_runs()) process::kill_group(state_->group);
    state_->tasks.cancel_all();
  }

  async::Awaitable<NextLine> next_line(double timeout_s) override {
    auto state = state_;
    co_return co_await state->lines.next(timeout_s);
  }

  async::Awaitable<bool> command(std::vector<std::string> lines) override {
    auto state = state_;
    const std::string bytes = command_bytes(lines);
    // A wait that runs out leaves the opener running for the next command.
    if (!co_await state->opened.wait_for(open_timeout_s_)) co_return false;
    if (state->closed || !state->fifo.valid()) co_return false;
    // One write: the few bytes of a command go into the fifo whole or not at all.
    co_return process::write_whole(state->fifo.get(), bytes);
  }

  async::Awaitable<std::optional<int>> finish(double timeout_s) override {
    auto state = state_;
    std::optional<int> status;
    if (timeout_s > 0 && co_await state->sender->wait_for(timeout_s)) status = state->sender->status();
    state->closed = true;
    if (!state->opener.done()) {
      state->opener.cancel();
      co_await state->opener.join_shielded();
    }
    state->fifo = fs::Descriptor();
    state->opened.set();
    if (state->anything_runs()) process::kill_group(state->group);
    co_await state->sender->wait_shielded();
    co_await state->decoder->wait_shielded();
    // The pumps end at the end of their streams, so every line written is in the queue before the end marker.
    co_await state->tasks.join_all();
    co_return status;
  }

 private:
  std::shared_ptr<State> state_;
  double open_timeout_s_;
};

// Opens the fifo for writing without blocking, trying again while cliairplay has not opened it for reading
// (ENXIO); gives up once cliairplay has ended or the fifo cannot be opened (it removes the fifo as it exits).
async::Awaitable<void> open_cmdpipe(std::shared_ptr<Processes::State> state) {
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

async::Awaitable<void> pump(std::shared_ptr<Processes::State> state, std::string name, fs::Descriptor stream) {
  struct Ended {
    Processes::State& state;
    ~Ended() { state.lines.stream_ended(); }
  } ended{*state};
  co_await process::pump_lines(std::move(stream), [&](std::string raw) { state->lines.push(name, raw); });
}

}  // namespace

async::Awaitable<std::shared_ptr<Sender>> spawn_sender(const SenderCommand& command, const Dependencies& dependencies) {
  if (command.loopback) {
    if (!dependencies.loopback_spawn) throw RuntimeError("the loopback kind of sender is not available here");
    co_return co_await dependencies.loopback_spawn(command);
  }
  if (!command.cmdpipe) throw ValueError("a fifo sender command needs its fifo");
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<Processes::State>(executor);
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
  state->tasks.start("airplay-sender-lines",
                     [state, err = std::make_shared<fs::Descriptor>(state->sender->take_err())]() {
                       return pump(state, "sender", std::move(*err));
                     });
  state->tasks.start("airplay-setup-lines",
                     [state, out = std::make_shared<fs::Descriptor>(state->sender->take_out())]() {
                       return pump(state, "setup", std::move(*out));
                     });
  state->tasks.start("airplay-decoder-lines",
                     [state, err = std::make_shared<fs::Descriptor>(state->decoder->take_err())]() {
                       return pump(state, "decoder", std::move(*err));
                     });
  co_return std::make_shared<Processes>(state, dependencies.cmdpipe_open_timeout_s);
}

}  // namespace halvane::delivery::airplay_sender
