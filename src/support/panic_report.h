// The last word of the delivery thread when the handler lets a fault escape:
// a report on the diagnostic channel, then the end of the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rebalancer {

inline constexpr size_t kMaxStackTraceBytes = 65536;

// Describes the exception being handled (call inside a catch block): a
// description in a "Type{field:value}" form and the fault's own text.
struct FaultDescription {
  std::string description;
  std::string text;
};
FaultDescription describeCurrentException();

// The calling thread's stack, one frame a line, at most maxBytes long.
std::string currentStackTrace(size_t maxBytes = kMaxStackTraceBytes);

// "Observed a panic: <description> (<text>)\n<stack>"
std::string panicMessage(const FaultDescription& fault, std::string_view stack);

// Reports the exception being handled with this thread's stack on the
// diagnostic channel, then ends the process with status 2 at once.
[[noreturn]] void reportPanicAndExit();

}  // namespace rebalancer
