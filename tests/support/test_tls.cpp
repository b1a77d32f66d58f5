#include "support/test_tls.h"

#include <cstdlib>

namespace halvane::test {

std::filesystem::path tls_dir() { return std::filesystem::path(HALVANE_SOURCE_DIR) / "tests" / "keys" / "tls"; }

std::filesystem::path test_authority_file() { return tls_dir() / "ca.pem"; }

TlsIdentity localhost_identity() { return {tls_dir() / "localhost.pem", tls_dir() / "localhost.key"}; }

TlsIdentity other_identity() { return {tls_dir() / "other.pem", tls_dir() / "other.key"}; }

TrustTestAuthority::TrustTestAuthority() {
  if (const char* value = std::getenv("SSL_CERT_FILE")) earlier_ = value;
  ::setenv("SSL_CERT_FILE", test_authority_file().c_str(), 1);
}

TrustTestAuthority::~TrustTestAuthority() {
  if (earlier_) {
    ::setenv("SSL_CERT_FILE", earlier_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace halvane::test
