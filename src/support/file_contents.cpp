/*
 * Reads a file to its end through a fixed stack buffer, returning either the contents or an Error
 * with an empty string.
 */
#include "support/file_contents.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/os_error.h"
#include "support/result.h"

namespace rebalancer {

Result<std::string> readFileContents(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return {"", osPathError("open", path, err)};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return {"", osPathError("read", path, err)};
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past maxBytes; a file of exactly maxBytes
    // bytes still succeeds.
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return {"", Error("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes")};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), Error()};
}

}  // namespace rebalancer
