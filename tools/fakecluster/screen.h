// Lines for people on standard output, written whole and flushed at once, so
// that lines from several threads never mix and a pipe shows them as they come.
#pragma once

#include <string>
#include <vector>

namespace fakecluster {

void say(const std::string& text);  // adds the newline
void sayAll(const std::vector<std::string>& lines);

}  // namespace fakecluster
