/*
 * Turns the exception being handled into a report and ends the process. reportPanicAndExit
 * describes the exception, adds the calling thread's stack, sends both as one diagnostic error and
 * exits. It must run inside a catch block, because the description is obtained by rethrowing the
 * current exception.
 */
#include "support/panic_report.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fmt/format.h>
#include <memory>
#include <typeinfo>
#include <unistd.h>

#include "support/diag.h"
#include "support/quote.h"

namespace rebalancer {

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence the free deleter; when it fails, the mangled
  // name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangle(type->name()) : std::string("unknown");
}

}  // namespace

FaultDescription describeCurrentException() {
  std::string type = currentExceptionTypeName();
  try {
    // Rethrown so the handlers below can sort it by type; with no exception being handled, this
    // would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    // The dynamic type, not the one caught, says what actually went wrong.
    std::string what = e.what();
    // A std::runtime_error holding "x" gives &std::runtime_error{what:"x"}.
    return {fmt::format("&{}{{what:{}}}", demangle(typeid(e).name()), quote(what)), what};
  } catch (const std::string& s) {
    return {quote(s), s};
  } catch (const char* s) {
    std::string text = s ? s : "";
    return {quote(text), text};
  } catch (...) {
    return {type + "{}", "exception of type " + type};
  }
}

std::string currentStackTrace(size_t maxBytes) {
  void* frames[128];
  int count = backtrace(frames, 128);
  std::string out;
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  for (int i = 0; i < count; ++i) {
    // backtrace_symbols returns null when it cannot allocate its block; the raw frame addresses
    // are printed then.
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

std::string panicMessage(const FaultDescription& fault, std::string_view stack) {
  return fmt::format("Observed a panic: {} ({})\n{}", fault.description, fault.text, stack);
}

void reportPanicAndExit() {
  FaultDescription fault = describeCurrentException();
  diag::error(panicMessage(fault, currentStackTrace()));
  // No unwinding and no destructors: the other threads are still running and
  // the queued notifications are abandoned.
  _exit(2);
}

}  // namespace rebalancer
