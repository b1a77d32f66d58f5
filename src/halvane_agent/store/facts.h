// The facts (the kv table) as the store's other files reach them inside their own statements and transactions.
#pragma once

#include <string>

#include "halvane_agent/store/core.h"

namespace halvane_agent::store {

// The stored enrolment, "" when none was ever begun.
std::string stored_enrolment(Connection& connection);

// Writes or replaces a fact already encoded, as Store::set does, inside the caller's statement lock.
void write_fact(Connection& connection, const std::string& key, const std::string& encoded);

}  // namespace halvane_agent::store
