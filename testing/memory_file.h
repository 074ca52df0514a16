// MemoryFile: an anonymous in-memory file that tests point a log channel at,
// and read back whole.
#pragma once

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace testing_support {

class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("capture", 0)) {}
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }

  std::string contents() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // Empties the file; the next write lands at its start.
  void clear() {
    [[maybe_unused]] int ignored = ftruncate(fd_, 0);
    lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
};

}  // namespace testing_support
