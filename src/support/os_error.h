// Texts for failed system calls on a path, in the form users expect from
// command-line tools: "stat /a/b: not a directory".
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "support/error.h"

namespace rebalancer {

// The system's text for errnum as strerror words it ("No such file or
// directory"). Thread-safe, unlike strerror.
inline std::string systemErrorText(int errnum) {
  char buf[256];
  return strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
}

// The same text for the middle of a sentence: the first letter in lower
// case ("no such file or directory"), unless the text opens with an
// abbreviation ("RFS specific error").
inline std::string osErrorText(int errnum) {
  std::string text = systemErrorText(errnum);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// "<op> <path>: <reason>", as an Error.
inline Error osPathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + osErrorText(errnum));
}

}  // namespace rebalancer
