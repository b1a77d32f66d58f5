// The hub's version and the User-Agent text it sends. An installation records its version in files beside the
// executable (lib/halvane-agent.version, else lib/halvane.version); a build that was never installed has
// none and calls itself "unknown". Worked out on first use and fixed for the life of the process.
#pragma once

#include <filesystem>
#include <string>

namespace halvane_agent {

// The version recorded for the first of "halvane-agent" and "halvane" found in `lib_dir`, exactly as recorded,
// or "unknown" when neither is there. A record that is there but cannot be read raises halvane::OSError.
std::string installed_version(const std::filesystem::path& lib_dir);

// installed_version() of the lib folder beside this process's executable, worked out once.
const std::string& version();

// "halvane-agent/" followed by version(): the product token is the hub's older name, on purpose.
const std::string& user_agent();

}  // namespace halvane_agent
