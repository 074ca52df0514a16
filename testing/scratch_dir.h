// ScratchDir: a fresh private directory for one test, tool run or benchmark,
// removed with everything in it when the object goes.
#pragma once

#include <string>
#include <utility>

#include "support/error.h"
#include "support/result.h"

namespace testing_support {

using rebalancer::Error;

class ScratchDir {
 public:
  // Makes $TMPDIR/<prefix>-XXXXXX ($TMPDIR unset or empty: /tmp).
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // "" when the directory could not be made; error() then says why.
  const std::string& path() const { return path_; }
  const Error& error() const { return error_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to the file `name` inside the directory; returns its path.
  rebalancer::Result<std::string> write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
  Error error_;
};

// Writes `text` to `path`, replacing what was there; the error names the path.
Error writeTextFile(const std::string& path, const std::string& text);

}  // namespace testing_support
