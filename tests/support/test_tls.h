// The committed TLS material of the tests (tests/keys/tls): a test authority, and server certificates it
// signed for "localhost" (with 127.0.0.1 and ::1) and for "other.test". The hub's HTTPS client trusts only
// the system's authorities, which OpenSSL reads from SSL_CERT_FILE when that is set; TrustTestAuthority sets it
// to the test authority while it lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvane::test {

struct TlsIdentity {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path private_key;  // PEM
};

std::filesystem::path tls_dir();
std::filesystem::path test_authority_file();  // ca.pem
TlsIdentity localhost_identity();             // localhost, 127.0.0.1, ::1
TlsIdentity other_identity();                 // other.test

// While it lives, SSL_CERT_FILE names the test authority instead of the system's bundle, so clients made
// meanwhile trust it; the earlier value, or its absence, comes back on destruction. Connection pools read the authorities
// when they are made, so make the pool inside its scope.
class TrustTestAuthority {
 public:
  TrustTestAuthority();
  ~TrustTestAuthority();
  TrustTestAuthority(const TrustTestAuthority&) = delete;
  TrustTestAuthority& operator=(const TrustTestAuthority&) = delete;

 private:
  std::optional<std::string> earlier_;
};

}  // namespace halvane::test
