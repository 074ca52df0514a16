// How the simulated cluster's API server is set up: plain HTTP on 127.0.0.1,
// or HTTPS with certificates made for this run.
#pragma once

#include <string>

#include "testing/fake_api_server.h"

namespace fakecluster {

struct ServerSetup {
  fake::ServerOptions options;
  std::string caFile;  // what a client must trust; empty for plain HTTP
};

ServerSetup serverSetup(bool tls, int port);

}  // namespace fakecluster
