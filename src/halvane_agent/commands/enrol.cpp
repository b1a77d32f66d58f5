// `halvane-hub enrol`: spends the one-time code the owner made in the app for the hub's first token. The code is
// typed at a prompt that does not echo it, or read from standard input; never taken from the command line, where
// any user of the machine could read it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/text/text.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/client.h"
#include "halvane_agent/commands.h"
#include "halvane_agent/platform/this_process.h"
#include "halvane_agent/store.h"

namespace halvane_agent::commands {

namespace {

// "Code: " on the terminal and one line typed there, not echoed. Without a terminal, the line comes from standard
// input after the prompt on standard error.
std::string prompt_for_code() {
  if (auto typed = platform::read_unechoed_line(cli::messages::CODE_PROMPT)) return *typed;
  cli::write_err(cli::messages::CODE_PROMPT);
  return halvane::fs::read_line_from_stdin();
}

bool stands(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The store file an enrolment opens, removed with its journal files when that enrolment ends without a credential
// and the file was made by this command: a refused code leaves the state directory as it found it. A store that
// was there (the service's, or an earlier enrolment's) is never touched, nor one a written credential goes with,
// nor one another process (a claiming service started meanwhile) has open.
class StoreMadeHere {
 public:
  explicit StoreMadeHere(const std::filesystem::path& state_dir)
      : state_dir_(state_dir), file_(state_dir / std::string(store::STORE_FILE)) {}
  StoreMadeHere(const StoreMadeHere&) = delete;
  StoreMadeHere& operator=(const StoreMadeHere&) = delete;
  ~StoreMadeHere() {
    if (!made_here_ || stands(state_dir_ / std::string(credential::CREDENTIAL_FILE))) return;
    try {
      store::remove_unused(file_);
    } catch (const std::exception&) {
      // Left behind, an empty store is begun afresh by the next enrolment: no reason to fail the command over.
    }
  }
  // Makes the store's file, empty and owner-only, when nothing stands there: made in one step that fails when
  // anything does, so that the file is this command's only when this command made it.
  void make() {
    try {
      credential::ensure_state_dir(state_dir_);
      halvane::fs::create_exclusive(file_);
      made_here_ = true;
    } catch (const std::exception&) {
      // There already, or not to be made: opening the store says which.
    }
  }
  // The enrolment is kept: the store stays.
  void keep() { made_here_ = false; }

 private:
  std::filesystem::path state_dir_;
  std::filesystem::path file_;
  bool made_here_ = false;
};

}  // namespace

halvane::async::Awaitable<Keeping> Keeping::prepare(const config::AgentConfig& config) {
  credential::ensure_state_dir(config.state_dir);
  Keeping keeping;
  keeping.store_ = co_await store::Store::open(config.state_dir / std::string(store::STORE_FILE));
  std::exception_ptr failure;
  try {
    auto take_room = [&config] { return credential::reserve(config.state_dir); };
    keeping.room_ = co_await halvane::async::offload(std::move(take_room));
  } catch (const halvane::async::Cancelled&) {
    failure = std::current_exception();
  } catch (...) {  // whatever stopped the reservation, the store is closed before it goes on
    failure = std::current_exception();
  }
  if (failure) {
    co_await keeping.store_.close();
    std::rethrow_exception(failure);
  }
  co_return keeping;
}

halvane::async::Awaitable<void> Keeping::keep(const platform::Platform& platform,
                                              const credential::Credential& credential) {
  std::vector<std::string> facts(store::ENROLMENT_FACTS.begin(), store::ENROLMENT_FACTS.end());
  // The new enrolment and the credential in one turn with every other writer of the state directory, on the one
  // worker thread that holds the turn: a credential another command kept first stops both, so that a store a hub
  // serves is never emptied and its credential never replaced.
  store::Store::EnrolmentStep kept_first = [this, &platform, &credential](const std::function<void()>& begin) {
    room_.commit_first(credential, platform, begin);
  };
  // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
  halvane::async::Cleanup close_store = [this] { return store_.close(); };
  co_await halvane::async::co_finally(
      store_.begin_enrolment(credential.prefix(), std::move(facts), std::move(kept_first)), std::move(close_store));
}

halvane::async::Awaitable<void> Keeping::close() {
  halvane::async::Cleanup give_back = [this] { return halvane::async::offload([this] { room_.release(); }); };
  co_await halvane::async::co_finally(store_.close(), std::move(give_back));
}

halvane::async::Awaitable<credential::Credential> spend(const config::AgentConfig& config,
                                                        const platform::Platform& platform, std::string code,
                                                        Keeping& keeping) {
  client::Client client(config.server);
  auto enrolment = client.enrol(std::move(code), client::agent_facts(platform.name()));
  halvane::async::Cleanup close_client = [&client] { return client.aclose(); };
  const client::CredentialPtr fresh =
      co_await halvane::async::co_finally(std::move(enrolment), std::move(close_client));
  co_await keeping.keep(platform, *fresh);
  co_return *fresh;
}

namespace {

// Makes keeping ready, then spends the code. None, with `not_ready` holding the failure, when this machine could
// not be made ready: the code is then unspent.
halvane::async::Awaitable<std::optional<credential::Credential>> ready_then_spend(const config::AgentConfig& config,
                                                                                  const platform::Platform& platform,
                                                                                  std::string code,
                                                                                  std::exception_ptr& not_ready) {
  Keeping keeping;
  try {
    keeping = co_await Keeping::prepare(config);
  } catch (const std::exception&) {
    not_ready = std::current_exception();
  }
  if (not_ready) co_return std::nullopt;
  halvane::async::Cleanup close_keeping = [&keeping] { return keeping.close(); };
  co_return co_await halvane::async::co_finally(spend(config, platform, std::move(code), keeping),
                                                std::move(close_keeping));
}

}  // namespace

int enrol(const config::AgentConfig& config, const platform::Platform& platform, bool code_from_stdin) {
  if (const auto held = credential::read_credential(config.state_dir)) {
    cli::write_err(cli::messages::already_enrolled(held->home_name(), held->prefix()) + "\n");
    return 1;
  }
  const std::string typed = code_from_stdin ? halvane::fs::read_line_from_stdin() : prompt_for_code();
  const std::string code(halvane::text::strip(typed));
  if (code.empty()) {
    cli::write_err(std::string(cli::messages::NO_CODE).append("\n"));
    return 1;
  }
  std::optional<credential::Credential> enrolled;
  std::exception_ptr not_ready;
  StoreMadeHere new_store(config.state_dir);
  new_store.make();
  try {
    halvane::async::Loop loop;
    enrolled = halvane::async::run_until_complete(loop, ready_then_spend(config, platform, code, not_ready));
  } catch (const client::AgentClientError& error) {
    cli::write_err(cli::messages::not_enrolled(error.what()) + "\n");
    return 1;
  } catch (const credential::CredentialHeldError& held) {
    // A claiming service was enrolled while the code was spent: it serves, and this enrolment is not kept.
    cli::write_err(cli::messages::already_enrolled(held.stored().home_name(), held.stored().prefix()) + "\n");
    return 1;
  }
  if (not_ready) {
    try {
      std::rethrow_exception(not_ready);
    } catch (const std::exception& error) {
      cli::write_err(cli::messages::not_enrolled(error.what()) + "\n");
      return 1;
    }
  }
  new_store.keep();
  std::string text = cli::messages::enrolled(enrolled->home_name(), enrolled->prefix()) + "\n";
  text += platform.service_hint() + "\n";
  for (const auto& [label, value] : capabilities::lines(capabilities::measure(config, platform))) {
    text += cli::capability_line(label, value) + "\n";
  }
  cli::write_out(text);
  return 0;
}

}  // namespace halvane_agent::commands
