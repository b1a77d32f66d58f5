// The test home's enrolment, as several tests share it: the tokens a hub is given, the home it belongs to, and the
// text of a credential file as `enrol` writes it.
#pragma once

#include <string>
#include <string_view>

#include "halvane/time/uuid.h"

namespace halvane::test {

inline const std::string TOKEN = "hv_ag_" + std::string(64, 'a');
inline const std::string ROTATED_TOKEN = "hv_ag_" + std::string(64, 'b');
inline constexpr const char* HOME_ID = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
// The same id as the hub holds it.
inline const time::Uuid HOME_UUID = *time::Uuid::parse(HOME_ID);

// A credential file of the home "Maple House" holding `token`, with `issued_at` as written there.
inline std::string credential_file(std::string_view token, std::string_view home_id, std::string_view issued_at) {
  return std::string(R"({"token": ")").append(token) + R"(", "home_id": ")" + std::string(home_id) +
         R"(", "home_name": "Maple House", "issued_at": ")" + std::string(issued_at) + R"("})";
}

// The home the commands' tests enrol as a user would, with a token whose prefix their texts show ("hv_ag_012345…").
inline const std::string MAPLE_TOKEN = "hv_ag_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string MAPLE_HOME = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
inline const std::string MAPLE_CREDENTIAL = credential_file(MAPLE_TOKEN, MAPLE_HOME, "2025-03-01T12:00:00+00:00");

}  // namespace halvane::test
