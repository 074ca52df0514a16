// Connection threads for the fake API server: one thread per connection, so
// that open watches and idle keep-alive connections never starve new ones,
// and a way to cut idle connections short when the server stops.
#pragma once

#include <httplib.h>

#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace fake::detail {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;  // waits for every connection to finish

 private:
  void reapLocked();

  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Shuts down (without closing) every accepted connection of this process
// whose local port is `port`, so that threads waiting on idle keep-alive
// connections see the end at once.
void shutdownConnections(int port);

// Stops this process's listening socket on `port` from taking connections,
// without closing it (its owner does): a client connecting from now on is
// refused, as by a server that is down.
void stopListening(int port);

}  // namespace fake::detail
