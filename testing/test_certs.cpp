#include "testing/test_certs.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/scratch_dir.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace testing_support {
namespace {

// A failed write shows as openssl's failure to read the file.
void writeText(const std::string& path, const std::string& text) { (void)writeTextFile(path, text); }

// Runs one openssl command in dir; a failure ends the test process, since no
// TLS test can run without the files.
void openssl(const std::string& dir, const std::string& args) {
  const std::string log = dir + "/openssl.log";
  const std::string cmd = "cd '" + dir + "' && openssl " + args + " >>'" + log + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "test certificates: openssl " << args << " failed:\n" << readFile(log) << std::endl;
    std::abort();
  }
}

TestCerts make(const ScratchDir& dir) {
  if (dir.path().empty()) {
    std::cerr << "test certificates: " << dir.error().message() << std::endl;
    std::abort();
  }
  TestCerts c;
  c.dir = dir.path();
  auto at = [&](const char* name) { return c.dir + "/" + name; };
  c.caFile = at("ca.crt");
  c.caKeyFile = at("ca.key");
  c.serverCertFile = at("server.crt");
  c.serverKeyFile = at("server.key");
  c.clientCertFile = at("client.crt");
  c.clientKeyFile = at("client.key");
  c.otherCaFile = at("other-ca.crt");

  // Our own minimal config, so the system's openssl.cnf cannot add or clash with extensions.
  writeText(at("req.cnf"),
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n");
  writeText(at("server.ext"),
            "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,DNS:localhost\n");
  writeText(at("client.ext"),
            "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = clientAuth\n");

  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  openssl(c.dir, "req -x509 " + newKey + " -config req.cnf -extensions ca -days 3650 -subj /CN=test-ca" +
                     " -keyout ca.key -out ca.crt");
  openssl(c.dir, "req -x509 " + newKey + " -config req.cnf -extensions ca -days 3650 -subj /CN=other-ca" +
                     " -keyout other-ca.key -out other-ca.crt");
  openssl(c.dir, "req -new " + newKey + " -config req.cnf -subj /CN=127.0.0.1 -keyout server.key -out server.csr");
  openssl(c.dir, "x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days 3650"
                 " -extfile server.ext -out server.crt");
  openssl(c.dir, "req -new " + newKey + " -config req.cnf -subj /O=test-group/CN=test-user"
                 " -keyout client.key -out client.csr");
  openssl(c.dir, "x509 -req -in client.csr -CA ca.crt -CAkey ca.key -set_serial 3 -days 3650"
                 " -extfile client.ext -out client.crt");
  return c;
}

}  // namespace

const TestCerts& testCerts() {
  // Never destroyed, so the clean-up at exit can still read the directory.
  static const TestCerts* certs = [] {
    static ScratchDir* dir = new ScratchDir("pod-rebalancer-certs");
    auto* c = new TestCerts(make(*dir));
    // The keys go with the process.
    std::atexit([] { delete dir; });
    return c;
  }();
  return *certs;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
