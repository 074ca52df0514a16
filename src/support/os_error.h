// Texts for failed system calls on a path, in the form users expect from
// command-line tools: "stat /a/b: not a directory".
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "support/error.h"

// strerror's text with a lower-case first letter ("no such file or directory").
inline std::string osErrorText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "<op> <path>: <reason>", as an Error.
inline Error osPathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + osErrorText(errnum));
}
