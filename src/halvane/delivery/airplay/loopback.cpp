// One play's loopback sender. Everything but the decoding runs on the play's event loop: the listener and its
// connection handlers, the two pumps, the feeder and the watcher are tasks that share the sender's state, so a
// sender dropped early (its play's task destroyed) leaves nothing behind but what the destructor stops. The
// decoding runs on a thread of the play's own and meets the loop only through the Feed: a queue of chunks
// with a thread-safe wake-up, a semaphore of CHUNKS_AHEAD slots and a stop flag.
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/async/limit.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/airplay/processes.h"
#include "halvane/hash/compare.h"
#include "halvane/net/sockets.h"
#include "halvane/process/pipe_writer.h"
#include "halvane/process/process.h"
#include "halvane/threads/semaphore.h"
#include "halvane/time/span.h"

namespace halvane::delivery::airplay::loopback {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t LINE_BUFFER_BYTES = 64 * 1024;
constexpr auto SLOT_WAIT = std::chrono::milliseconds(100);

// What the decoding thread and the event loop share.
struct Feed {
  std::atomic<bool> stop{false};
  threads::Semaphore slots{CHUNKS_AHEAD};
  async::Event done;  // the decoding job has answered and handed over its end marker
  // Set by the decoding job before `done`; read after it.
  std::optional<std::string> failure;

  // From the decoding thread: a chunk, or none for the end.
  void deliver(std::optional<std::string> item) {
    std::shared_ptr<async::Event> woken;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      woken = std::exchange(arrived_, std::make_shared<async::Event>());
    }
    woken->set();
  }

  // On the loop: the next chunk, or none at the end.
  async::Awaitable<std::optional<std::string>> take() {
    for (;;) {
      std::shared_ptr<async::Event> arrived;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<std::string> item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        arrived = arrived_;
      }
      co_await arrived->wait();
    }
  }

  // The decoding thread's reader, known while it lives, so that a stop can wake a blocked fetch.
  void reading(MediaReader* media) {
    std::lock_guard lock(mutex_);
    media_ = media;
  }

  // From the loop, any number of times: the decoding thread stops at its next look; a fetch blocked on the
  // network is woken by its socket's shut-down (the decoding thread itself closes the socket).
  void stop_now() {
    stop = true;
    std::lock_guard lock(mutex_);
    if (media_ != nullptr) media_->close();
  }

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::string>> items_;
  std::shared_ptr<async::Event> arrived_ = std::make_shared<async::Event>();
  MediaReader* media_ = nullptr;
};

// The decoding job: fetches and decodes the sound, handing each chunk over once a slot is free. Its answer, the
// reason it failed, is left in the feed; the end marker is handed over last, always. Every failure has a
// reason, so that a sound that could not be fed fails its play: a MediaError's own text, else fixed words
// (another error's message may hold the URL).
void decode(const std::shared_ptr<Feed>& feed, const std::string& url, const Limits& limits) {
  std::unique_ptr<MediaReader> reader;
  try {
    if (!feed->stop) {
      reader = std::make_unique<MediaReader>(url, limits.media_timeout_s, limits.media_max_bytes);
      feed->reading(reader.get());
      if (!feed->stop) reader->open();
      if (!feed->stop) {
        PcmDecoder decoder(*reader);
        while (std::optional<std::string> chunk = decoder.next()) {
          bool slot = false;
          while (!(slot = feed->slots.try_acquire_for(SLOT_WAIT)) && !feed->stop) {
          }
          if (!slot || feed->stop) break;
          feed->deliver(std::move(*chunk));
        }
      }
    }
  } catch (const MediaError& error) {
    feed->failure = error.what();
  } catch (const std::bad_alloc&) {
    feed->failure = "the sound could not be decoded: out of memory";
  } catch (...) {
    feed->failure = "the sound could not be decoded: an unexpected failure";
  }
  feed->reading(nullptr);
  reader.reset();  // closes its socket on this thread
  feed->deliver(std::nullopt);
  feed->done.set();
}

struct State final : airplay::Programs {
  State(async::Executor executor, std::string media_url, std::string token, Limits limits)
      : Programs(3, executor),  // "sender", "setup", "decoder"
        executor(executor),
        media_url(std::move(media_url)),
        token_line("TOKEN=" + token),
        token(std::move(token)),
        limits(limits),
        listener(executor),
        handlers(executor) {}

  async::Executor executor;
  std::string media_url;
  std::string token_line;
  std::string token;
  Limits limits;
  tcp::acceptor listener;
  async::Task accepting;
  std::vector<std::shared_ptr<tcp::socket>> connections;
  async::TaskSet handlers;
  std::shared_ptr<tcp::socket> client;  // the channel, once a connection has shown the token
  bool client_broken = false;
  async::Event channel_or_exit;  // the channel is held, or cliairplay has exited
  std::unique_ptr<process::LoopChild> process;
  std::unique_ptr<process::PipeWriter> input;  // cliairplay's standard input
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  bool decoding = false;
  async::Task feeder;

  void stop_listening() {
    boost::system::error_code ignored;
    listener.close(ignored);
  }
  // Every accepted connection, the channel among them, and the listener; handlers still reading are cancelled.
  void close_channel() {
    for (const auto& connection : connections) {
      boost::system::error_code ignored;
      connection->close(ignored);
    }
    stop_listening();
    handlers.cancel_all();
  }

  void kill_remaining() override {
    if (!process->ended()) process->kill();
    feed->stop_now();
    close_channel();
  }

  async::Awaitable<bool> write_command(const std::string& bytes) override;
  async::Awaitable<std::optional<int>> finish(double timeout_s) override;
};

// The first line of an accepted connection, without its line end: read within the limit, ended by a line feed
// or by the end of the stream; empty when it does not come in time, is too long or the read fails.
async::Awaitable<std::string> first_line(tcp::socket& socket, std::shared_ptr<tcp::socket> held, double limit_s) {
  std::string buffer;
  asio::steady_timer limit(socket.get_executor(), time::seconds_span(limit_s));
  limit.async_wait([held](const boost::system::error_code& error) {
    boost::system::error_code ignored;
    if (!error) held->cancel(ignored);
  });
  auto [error, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, LINE_BUFFER_BYTES), '\n',
                                                         async::as_tuple_awaitable);
  limit.cancel();
  async::throw_if_cancelled(error);  // an abort of our own is the time running out
  std::string line;
  if (!error) {
    line = buffer.substr(0, length);
  } else if (error == asio::error::eof) {
    line = buffer;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  co_return line;
}

bool is_token_line(const State& state, const std::string& line) {
  return hash::constant_time_equal(line, state.token_line);
}

async::Awaitable<void> on_connection(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
  std::string line;
  if (!state->client) line = co_await first_line(*socket, socket, state->limits.token_line_timeout_s);
  // Asked again after the read: no suspension lies between this test and the channel's taking.
  if (!state->client && is_token_line(*state, line)) {
    state->client = socket;
    state->channel_or_exit.set();
    state->stop_listening();
    co_return;
  }
  boost::system::error_code ignored;
  socket->close(ignored);  // not one byte written to it
}

async::Awaitable<void> accept_connections(std::shared_ptr<State> state) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state->executor);
    auto [error] = co_await state->listener.async_accept(*socket, async::as_tuple_awaitable);
    async::throw_if_cancelled(error);
    if (!state->listener.is_open()) co_return;
    if (error) {
      if (error == asio::error::connection_aborted) continue;
      co_return;
    }
    state->connections.push_back(socket);
    state->handlers.start("airplay-channel-connection", [state, socket] { return on_connection(state, socket); });
  }
}

// Writes the decoded sound into cliairplay as fast as it reads it, then reports what was written on the
// "decoder" stream, or why the sound could not be had. Every way out closes cliairplay's standard input, so
// that it never waits for PCM that will not come, and counts the decoder stream as ended.
async::Awaitable<void> feed_sound(std::shared_ptr<State> state) {
  struct Always {
    State& state;
    ~Always() {
      state.input->close();
      state.lines.stream_ended();
    }
  } always{*state};
  std::shared_ptr<Feed> feed = state->feed;
  state->decoding = true;
  // A thread of its own, not a pool's worker: it decodes for as long as the sound plays. Never joined: a fetch still
  // connecting ends only at its own time limit, and the play's loop must not wait for it; the thread owns what it
  // uses (the feed, copies of the address and limits), and the play awaits its end through `done`, within a limit
  // at a stop.
  std::thread([feed, url = state->media_url, limits = state->limits] { decode(feed, url, limits); }).detach();
  std::uint64_t written = 0;
  bool broken = false;
  for (;;) {
    std::optional<std::string> chunk = co_await feed->take();
    if (!chunk) break;
    if (broken) continue;
    if (co_await state->input->write_all(*chunk)) {
      written += chunk->size();
    } else {
      broken = true;  // cliairplay closed its input or died
      feed->stop_now();
    }
    feed->slots.release();
  }
  co_await feed->done.wait();
  state->input->close();
  if (broken || feed->stop) co_return;
  if (feed->failure) {
    state->lines.push("decoder", "decoder: " + *feed->failure);
  } else {
    state->lines.push("decoder", "total_size=" + std::to_string(written));
    state->lines.push("decoder", "progress=end");
  }
}

// Once cliairplay has exited: the feed is stopped, and a feeder that has not ended within the grace (one
// whose fetch is still connecting) is ended, so that the play's lines end.
async::Awaitable<void> stop_feeding_when_exited(std::shared_ptr<State> state) {
  co_await state->process->wait();
  state->channel_or_exit.set();
  state->feed->stop_now();
  co_await async::end_within(state->feeder, state->limits.decoder_stop_timeout_s);
}

async::Awaitable<bool> State::write_command(const std::string& bytes) {
  if (!client && !process->ended()) co_await channel_or_exit.wait_for(limits.cmdpipe_open_timeout_s);
  const std::shared_ptr<tcp::socket> channel = client;
  if (!channel || client_broken || !channel->is_open()) co_return false;
  // The hub reads nothing on the channel, so a client that has closed it shows only as its end waiting here.
  boost::system::error_code peeked;
  char byte = 0;
  channel->non_blocking(true, peeked);
  channel->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peeked);
  if (peeked && peeked != asio::error::would_block && peeked != asio::error::try_again) {
    client_broken = true;
    co_return false;
  }
  if (bytes.empty()) co_return true;
  auto [error, sent] = co_await asio::async_write(*channel, asio::buffer(bytes), async::as_tuple_awaitable);
  async::throw_if_cancelled(error);
  if (error) {
    client_broken = true;
    co_return false;
  }
  co_return true;
}

async::Awaitable<std::optional<int>> State::finish(double timeout_s) {
  std::optional<int> status;
  if (timeout_s > 0 && co_await process->wait_for(timeout_s)) status = process->status();
  kill_remaining();
  co_await process->wait_shielded();
  co_await tasks.join_all();
  co_await handlers.join_all();
  co_await accepting.join_shielded();
  if (decoding) co_await feed->done.wait_for(limits.decoder_stop_timeout_s);
  co_return status;
}

// The channel's listener: 127.0.0.1 at a port the system picks, bound exclusively where the system can be asked to
// (and given no address-reuse option anywhere), so that no other local program binds the port beside it and takes
// the connection meant for cliairplay.
void listen(tcp::acceptor& listener) {
  boost::system::error_code error;
  listener.open(tcp::v4(), error);
  if (!error && !net::bind_exclusively(listener.native_handle())) {
    error.assign(net::last_socket_error(), boost::system::system_category());
  }
  if (!error) listener.bind(tcp::endpoint(asio::ip::make_address_v4(std::string(LOOPBACK_HOST)), 0), error);
  const int most = asio::socket_base::max_listen_connections;
  if (!error) listener.listen(std::min(most, 128), error);
  if (error) {
    boost::system::error_code ignored;
    listener.close(ignored);
    fs::raise_error_code(error);
  }
}

}  // namespace

async::Awaitable<std::shared_ptr<airplay::Sender>> spawn(const airplay::SenderCommand& command, Limits limits) {
  const async::Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, command.media_url, new_token(), limits);
  listen(state->listener);
  state->accepting =
      async::Task::spawn(executor, "airplay-channel-listener", [state] { return accept_connections(state); });
  // A start that fails leaves nothing open: the listener, its connections and handlers go before the error.
  std::exception_ptr failed;
  try {
    boost::system::error_code ignored;
    const int port = state->listener.local_endpoint(ignored).port();
    const std::vector<std::string> argv = launch_argv(command.sender, port, interface_for(command.sender));
    process::InputPipe input = process::make_input_pipe();
    state->process = std::make_unique<process::LoopChild>(
        executor, process::Spawn{.argv = argv,
                                 .in = process::Redirect::from(input.child_end.get()),
                                 .out = process::Redirect::pipe(),
                                 .err = process::Redirect::pipe(),
                                 .process_group = std::nullopt,
                                 .environment = child_environment(state->token)});
    state->input = std::make_unique<process::PipeWriter>(executor, std::move(input.our_end));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    state->close_channel();
    co_await async::end_within(state->accepting, 0);
    co_await state->handlers.join_all();
    std::rethrow_exception(failed);
  }
  state->feeder = state->tasks.start("airplay-feed", [state] { return feed_sound(state); });
  state->pump("airplay-sender-lines", "sender", state->process->take_err());
  state->pump("airplay-setup-lines", "setup", state->process->take_out());
  state->tasks.start("airplay-feed-watch", [state] { return stop_feeding_when_exited(state); });
  co_return std::make_shared<airplay::ProgramsSender>(state);
}

}  // namespace halvane::delivery::airplay::loopback
