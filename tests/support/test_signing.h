// Signing with the committed test key, whose public half the test build carries as its server key: fakes of the
// server sign plans with it so that the hub under test trusts them.
#pragma once

#include <string>

#include "halvane/json/json.h"
#include "halvane/signing.h"

namespace halvane::test {

// The test key's seed and public key as one-line base64 texts, read from tests/keys.
std::string test_seed_b64();
std::string test_public_b64();

// The test key's signature of `payload` for `purpose`, as base64 text.
std::string sign_with_test_key(const json::Json& payload,
                               const signing::Purpose& purpose = signing::Purpose{signing::SCHEDULE});

}  // namespace halvane::test
