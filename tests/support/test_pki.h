// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made with OpenSSL at test time, in PEM form.
#pragma once

#include <string>

namespace arv::test {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki();

}  // namespace arv::test
