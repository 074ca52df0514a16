/*
 * Makes a uniquely named directory, writes text files into it and deletes the tree on destruction;
 * an empty path_ marks a failed creation, which write() and the destructor check first.
 */
#include "testing/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/os_error.h"
#include "support/result.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace testing_support {

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so on success tmpl holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = Error("cannot make a directory like " + tmpl + ": " + systemErrorText(errno) +
                   " (set TMPDIR to a writable directory)");
    return;
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // With an error_code, a failed removal is not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

rebalancer::Result<std::string> ScratchDir::write(const std::string& name, const std::string& text) const {
  if (path_.empty()) return {"", error_};
  const std::string file = path_ + "/" + name;
  if (Error err = writeTextFile(file, text)) return {"", err};
  return {file, {}};
}

Error writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late failure such as a full disk still reaches the check
  // below.
  out.close();
  if (!out) return Error("cannot write " + path);
  return {};
}

}  // namespace testing_support
