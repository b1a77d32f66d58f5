// `halvane-hub rotate`: replaces the hub's token now. The new credential is stored before the command says so; a
// service running beside it adopts the stored one when the server refuses its old token.
#include <exception>
#include <memory>

#include "halvane/async/async.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/client.h"
#include "halvane_agent/commands.h"

namespace halvane_agent::commands {

halvane::async::Awaitable<int> rotate(const config::AgentConfig& config, const platform::Platform& platform,
                                      credential::Credential credential) {
  // The room for the new file is taken before the server is asked: once it answers, the old token is gone, and a
  // new one that could not be written would be lost.
  credential::Reservation room;
  client::Persist persist = [&room, &platform](client::CredentialPtr rotated) -> halvane::async::Awaitable<void> {
    // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
    auto write = [&room, &platform, rotated] { room.commit(*rotated, platform); };
    co_await halvane::async::offload(std::move(write));
  };
  client::Client client(config.server, std::make_shared<const credential::Credential>(credential));
  client::CredentialPtr rotated;
  std::exception_ptr failure;
  bool reserved = false;
  try {
    auto take_room = [&config, &credential] { return credential::reserve(config.state_dir, &credential); };
    room = co_await halvane::async::offload(std::move(take_room));
    reserved = true;
    rotated = co_await client.rotate(persist);
  } catch (const halvane::async::Cancelled&) {
    failure = std::current_exception();
  } catch (...) {  // every failure: the client is closed first, then it is answered or passed on
    failure = std::current_exception();
  }
  auto give_back = [&room] { room.release(); };
  co_await halvane::async::offload(std::move(give_back));
  co_await client.aclose();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const client::UnreachableError& error) {
      cli::write_err(cli::messages::not_rotated_unreachable(error.what()) + "\n");
      co_return 1;
    } catch (const client::AgentClientError& error) {
      cli::write_err(cli::messages::not_rotated(error.what()) + "\n");
      co_return 1;
    } catch (const std::exception& error) {
      if (reserved) throw;  // the server was asked: not a failure this command can answer for
      cli::write_err(cli::messages::not_rotated(error.what()) + "\n");
      co_return 1;
    }
  }
  cli::write_out(cli::messages::rotated(rotated->prefix()) + "\n");
  co_return 0;
}

}  // namespace halvane_agent::commands
