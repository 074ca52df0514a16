/*
 * Fills in the server options for a loopback address, adding the certificate files and the CA path
 * for clients only when TLS is asked for.
 */
#include "server_setup.h"

#include "testing/test_certs.h"

namespace fakecluster {

ServerSetup serverSetup(bool tls, int port) {
  ServerSetup s;
  s.options.host = "127.0.0.1";
  s.options.port = port;
  if (tls) {
    const auto& certs = testing_support::testCerts();
    s.options.tls = true;
    s.options.certFile = certs.serverCertFile;
    s.options.keyFile = certs.serverKeyFile;
    s.caFile = certs.caFile;
  }
  return s;
}

}  // namespace fakecluster
