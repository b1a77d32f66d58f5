// play and stop: the speaker's turn, one play's course from the volume read to the programs' end, and the
// registry of running plays that stop finds. The work directory and the registration are scoped objects, so
// they go on every way out, a cancellation included; the wind-down runs in a task of its own so that the play's
// cancellation cannot cut it short.
#include "halvane/delivery/airplay/sender.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/airplay/processes.h"
#include "halvane/delivery/airplay/sender/command_lines.h"
#include "halvane/delivery/airplay/sender/course.h"
#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/redact.h"

namespace halvane::delivery::airplay {
namespace {

namespace asio = boost::asio;

// The per-speaker turn locks of one event loop, kept as a service of the loop so that they go with it.
class Turns final : public asio::execution_context::service {
 public:
  using key_type = Turns;
  // Asio finds a context's service through key_type::id, so each event loop gets one Turns of its
  // own, made when use_service first asks for it.
  static inline asio::execution_context::id id;
  explicit Turns(asio::execution_context& context) : service(context) {}
  // Makes a speaker's lock the first time it is asked for and keeps it from then on. Entries are
  // not erased, so the reference that play holds while it waits for its turn stays valid as long
  // as the service does.
  async::AsyncMutex& of(const std::string& speaker) {
    auto& lock = locks_[speaker];
    if (!lock) lock = std::make_unique<async::AsyncMutex>();
    return *lock;
  }

 private:
  // Asio shuts down the services of a context before it destroys them. The locks stay until the
  // destructor, so a guard in a coroutine frame destroyed during shutdown still finds its mutex.
  void shutdown() override {}
  std::map<std::string, std::unique_ptr<async::AsyncMutex>> locks_;
};

// Shared between the play's coroutine and stop: stop sends its command through the sender and sets
// stop_requested, which supervise reads once the programs are wound down. restore_volume is set
// only when the play asked for a volume of its own and the earlier one is known.
struct Playback {
  std::shared_ptr<Sender> sender;
  bool stop_requested = false;
  std::optional<int> restore_volume;
};

// The plays this process runs, by speaker id, for stop.
std::mutex playing_mutex;
// Callers hold playing_mutex for as long as they use the map or an iterator into it.
std::map<std::string, std::shared_ptr<Playback>>& playing() {
  static std::map<std::string, std::shared_ptr<Playback>> plays;
  return plays;
}

class Registration {
 public:
  Registration(std::string speaker, std::shared_ptr<Playback> playback)
      : speaker_(std::move(speaker)), playback_(std::move(playback)) {
    std::lock_guard lock(playing_mutex);
    // Replaces an entry already there: turns are kept per event loop, so plays of one speaker on
    // two loops can overlap, and stop then finds the later one.
    playing()[speaker_] = playback_;
  }
  ~Registration() {
    std::lock_guard lock(playing_mutex);
    const auto found = playing().find(speaker_);
    // Erases the entry only while it is still this play's. If play B has replaced play A's entry,
    // the end of A leaves B where stop can find it.
    if (found != playing().end() && found->second == playback_) playing().erase(found);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::string speaker_;
  std::shared_ptr<Playback> playback_;
};

// The play's private directory (0700, under the system's temporary directory), removed with all it holds.
class WorkDirectory {
 public:
  WorkDirectory() = default;
  explicit WorkDirectory(bool make) {
    // Without a directory path_ stays empty, which tells the destructor that there is nothing to
    // remove.
    if (!make) return;
    path_ = fs::make_private_directory(fs::temporary_directory(), "halvane-airplay-");
  }
  ~WorkDirectory() {
    if (path_.empty()) return;
    // The overload taking an error code reports a failed removal instead of throwing it, since an
    // exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The speaker's volume before the play, or nothing when it cannot be learned. The three kinds of
// failure caught here do not stop a play; any other exception, a cancellation included, passes
// through.
async::Awaitable<std::optional<int>> current_volume(const std::string& address, const logging::Fields& context,
                                                    const Dependencies& dependencies) {
  std::optional<int> volume;
  try {
    if (dependencies.describe) {
      if (const auto description = co_await dependencies.describe(address)) volume = volume_percent(*description);
    }
  } catch (const OSError&) {       // refused, unreachable and the like: no description
  } catch (const TimeoutError&) {  // no answer in time: no description
  } catch (const InfoRefusedError&) {  // it would not describe itself
  }
  if (!volume) log().info("delivery.airplay_cli.volume_unknown", with(context, {{"effect", "volume not restored"}}));
  co_return volume;
}

async::Awaitable<PlayResult> supervise(const SpeakerTarget& target, Playback& playback, std::optional<int> volume,
                                       std::optional<int> previous, double timeout_s, const Stopwatch& clock,
                                       const logging::Fields& context, const std::string& media_url,
                                       const Dependencies& dependencies) {
  Sender& sender = *playback.sender;
  Progress progress(*dependencies.clock, media_url);
  // Also the value wind_down gets when watch throws, since the assignment below is then never
  // made.
  Ending ending = Ending::exited;
  std::exception_ptr interrupted;
  try {
    ending = co_await watch(sender, progress, timeout_s, context, clock, dependencies);
  } catch (...) {  // held, Cancelled included, and rethrown once the programs are wound down
    // A catch block cannot contain co_await, so the exception is kept and the winding down happens
    // after the block.
    interrupted = std::current_exception();
  }
  std::optional<int> status;
  const async::Executor executor = co_await asio::this_coro::executor;
  // The lambda refers to locals of this frame, so the join below has to come before any return or
  // rethrow.
  const async::Task winding = async::Task::spawn(executor, "airplay-wind-down", [&]() -> async::Awaitable<void> {
    status = co_await wind_down(sender, progress, ending, volume, previous, context, dependencies.stop_timeout_s);
  });
  const std::exception_ptr wound = co_await winding.join_shielded();
  // What interrupted the play goes before a failure of the winding down: if both happened, the
  // caller sees the first.
  if (interrupted) std::rethrow_exception(interrupted);
  if (wound) std::rethrow_exception(wound);

  // Exit status 0 alone is not enough: the progress must also show a start and an end of the
  // sound, both non-zero. A sender that exits with 0 without having started goes on to failure
  // below.
  const bool clean_end = ending == Ending::exited && status == 0 && progress.eof_at && *progress.eof_at != 0 &&
                         progress.started_at_unix && *progress.started_at_unix != 0;
  // Tested before the timeouts, so a play that was stopped counts as played even if its sender
  // then exits with status 1.
  if (playback.stop_requested || ending == Ending::finished || clean_end) {
    log().info("delivery.airplay_cli.played", with(context, {{"elapsed_s", clock.elapsed()}}));
    co_return played(target, clock);
  }
  if (ending == Ending::connect_timeout) {
    log().warning("delivery.airplay_cli.connect_timeout", with(context, {{"elapsed_s", clock.elapsed()}}));
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", CONNECT_TIMEOUT_S);
    co_return failed(target, clock, ErrorCode::SPEAKER_UNREACHABLE,
                     "the AirPlay speaker at " + target.address.value_or("") + " did not answer within " + limit +
                         " s");
  }
  if (ending == Ending::timeout) {
    log().warning("delivery.airplay_cli.timeout", with(context, {{"timeout_s", timeout_s}}));
    char limit[32];
    // Rounded to whole seconds for the message: 12.6 is shown as 13.
    std::snprintf(limit, sizeof limit, "%.0f", timeout_s);
    co_return failed(target, clock, ErrorCode::SPEAKER_TIMEOUT,
                     std::string("playback did not finish within ") + limit + " s");
  }
  co_return failure(target, clock, progress, status, context);
}

async::Awaitable<PlayResult> play_once(const PlayRequest& request, const logging::Fields& context,
                                       const Dependencies& dependencies) {
  const SpeakerTarget& target = request.target;
  const std::string& media_url = request.media_url;
  const std::optional<int> volume = request.volume;
  const double timeout_s = request.timeout_s;
  const SenderSettings& settings = request.settings;
  const Stopwatch clock(*dependencies.clock);
  if (!target.address || target.address->empty()) {
    co_return failed(target, clock, ErrorCode::SPEAKER_UNREACHABLE, "the speaker has no address");
  }
  const bool loopback = settings.loopback_sender;
  // An IP literal or a host name goes to the sender as it is (cliairplay resolves a name itself), unless the
  // sender's command line could read it as something else.
  if (const auto refusal = address_refusal(*target.address, loopback)) {
    co_return failed(target, clock, ErrorCode::SPEAKER_UNREACHABLE, *refusal);
  }
  const std::string& address = *target.address;
  // Read before the sender starts, because the sender is given a volume on its command line and
  // the earlier one could no longer be learned afterwards.
  const std::optional<int> previous = co_await current_volume(address, context, dependencies);
  // Declared before the sender and the registration, so it is destroyed after them and the fifo's
  // directory lasts until supervise has returned.
  const WorkDirectory directory(!loopback);
  const std::string cmdpipe = loopback ? std::string(LOOPBACK_CMDPIPE) : (directory.path() / "cmd").string();

  const std::string& binary = settings.cliairplay_path;
  SenderCommand command;
  // With 40 asked for and 25 read, the sender gets 40 and 25 is kept for restoring. With none
  // asked for, it gets 25 and nothing is restored.
  command.sender = sender_argv(binary, address, volume ? volume : previous, txt_record(target, context, loopback),
                               cmdpipe, settings.publish_ip);
  if (loopback) {
    command.media_url = media_url;
    command.loopback = true;
  } else {
    command.decoder = decoder_argv(media_url);
    command.cmdpipe = cmdpipe;
    // Must exist before the programs start: the opener tries again only while the fifo has no
    // reader, and gives up on any other failure to open it.
    fs::make_fifo(cmdpipe, 0600);
  }

  std::shared_ptr<Sender> sender;
  std::string start_failure;
  try {
    sender = co_await spawn_sender(command, dependencies);
  } catch (const fs::SystemError& error) {
    start_failure = error.what();
  }
  // Still null only when spawn_sender threw a SystemError; its other exceptions leave this
  // coroutine.
  if (!sender) {
    const std::string programs = loopback ? binary : binary + " and " + std::string(FFMPEG);
    const std::string text = logging::redact("could not start " + programs + ": " + start_failure);
    log().error("delivery.airplay_cli.spawn_failed", with(context, {{"error", text}}));
    co_return failed(target, clock, ErrorCode::SPEAKER_PLAY_FAILED, text, json::Json{{"library_error", text}});
  }
  auto playback = std::make_shared<Playback>(Playback{sender, false, volume ? previous : std::nullopt});
  // Registered only once the sender exists, so a stop that comes earlier, while the play waits for
  // its turn or reads the volume, answers NOT_PLAYING.
  const Registration registration(target.id.text(), playback);
  co_return co_await supervise(target, *playback, volume, previous, timeout_s, clock, context, media_url, dependencies);
}

}  // namespace

const Dependencies& default_dependencies() {
  static const Dependencies real = [] {
    Dependencies dependencies;
    dependencies.describe = [](const std::string& address) { return info(address); };
    dependencies.loopback_spawn = [](const SenderCommand& command) { return loopback::spawn(command); };
    return dependencies;
  }();
  return real;
}

// The request and the dependencies are taken by value, so they live in this coroutine's frame and
// the references passed down to play_once and supervise hold until the play is over.
async::Awaitable<PlayResult> play(PlayRequest request, Dependencies dependencies) {
  const SpeakerTarget& target = request.target;
  const std::optional<time::Uuid>& firing_id = request.firing_id;
  const logging::Fields context{{"speaker_id", target.id.text()},
                                {"firing_id", firing_id ? json::Json(firing_id->text()) : json::Json(nullptr)}};
  const async::Executor executor = co_await asio::this_coro::executor;
  auto& loop = asio::query(executor, asio::execution::context);
  async::AsyncMutex& turn = asio::use_service<Turns>(loop).of(target.id.text());
  if (turn.locked()) log().info("delivery.airplay_cli.waiting_for_turn", context);
  // Held until play_once is done, winding down included, so the next play for this speaker on this
  // loop starts only after the programs of this one have ended.
  const async::Guard held = co_await turn.lock();
  co_return co_await play_once(request, context, dependencies);
}

async::Awaitable<StopOutcome> stop(SpeakerTarget target) {
  std::shared_ptr<Playback> playback;
  {
    // The lock covers the lookup alone and is released before the co_await below. The copied
    // pointer keeps the playback and its sender alive even if the play ends meanwhile.
    std::lock_guard lock(playing_mutex);
    const auto found = playing().find(target.id.text());
    if (found != playing().end()) playback = found->second;
  }
  if (!playback) co_return StopOutcome::NOT_PLAYING;
  std::vector<std::string> lines;
  // The volume goes ahead of the stop, as the sender may read nothing after it. For a play at 40
  // over an earlier 25 the lines are VOLUME=25, then ACTION=STOP.
  if (playback->restore_volume) lines.push_back("VOLUME=" + std::to_string(*playback->restore_volume));
  lines.push_back("ACTION=STOP");
  // Only a stop that reached cliairplay makes the play count as played.
  const bool written = co_await playback->sender->command(std::move(lines));
  if (written) playback->stop_requested = true;
  co_return written ? StopOutcome::STOPPED : StopOutcome::FAILED;
}

}  // namespace halvane::delivery::airplay
