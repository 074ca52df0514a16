// Test certificates made at run time with the openssl command: a CA, a server
// certificate for 127.0.0.1/localhost/::1, a client certificate, and a second
// unrelated CA. Files live in a fresh temporary directory.
#pragma once

#include <string>

namespace testing_support {

struct TestCerts {
  std::string dir;
  std::string caFile, caKeyFile;
  std::string serverCertFile, serverKeyFile;
  std::string clientCertFile, clientKeyFile;  // CN "test-user", O "test-group"
  std::string otherCaFile;                    // signs nothing we use
};

// Made once per process and reused.
const TestCerts& testCerts();

std::string readFile(const std::string& path);

}  // namespace testing_support
