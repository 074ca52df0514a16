/*
 * Compares the logger's two formatters with exact strings, then drives its write path through
 * pipes, a pseudo-terminal and a child process. The logger is shared by the whole process, so a
 * test that writes first points it at a descriptor with resetForTest, then logs, and reads the
 * bytes back from the other end. Before such a test ends in this process, the logger is set back
 * to descriptor 2, so that later tests do not write to a descriptor that is gone.
 */
#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using logger::Level;

// 2024-05-01 12:34:56 UTC.
constexpr std::time_t kMay1 = 1714566896;

void setTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Reads from fd until what arrived ends a line and nothing more is waiting;
// waits at most waitMs for each piece, or until end of file.
std::string readLines(int fd, int waitMs = 5000) {
  std::string out;
  char buf[65536];
  for (;;) {
    // After a complete line the wait drops to 0, so finished output is returned at once, while
    // half a line still gets up to waitMs for its rest. Callers therefore write everything before
    // they read.
    bool lineEnded = !out.empty() && out.back() == '\n';
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, lineEnded ? 0 : waitMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads from fd until end of file, or until nothing arrives for waitMs.
std::string readToEnd(int fd, int waitMs) {
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  // When the last write end closes, poll still reports the descriptor ready and read then returns
  // 0, which ends the loop.
  while (::poll(&p, 1, waitMs) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Owns both ends. -1 marks an end that is not open, either because pipe failed or because a test
// closed it and said so; the destructor must not close a number twice, as it may by then belong to
// another file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Sends the logger to a pipe for one test and back to standard error after.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pipe_.r, 0);
    logger::resetForTest(pipe_.w);
  }
  void TearDown() override { logger::resetForTest(2); }
  std::string output() { return readLines(pipe_.r); }
  Pipe pipe_;
};

struct TextCase {
  const char* name;
  const char* tz;
  Level level;
  std::string msg;
  std::string want;
};

class TextLineTest : public testing::TestWithParam<TextCase> {
 protected:
  void TearDown() override { setTimeZone("UTC0"); }
};

TEST_P(TextLineTest, Formats) {
  const TextCase& c = GetParam();
  // POSIX zone strings count hours west of UTC as positive: CET-1CEST is UTC+1, and +2 in summer,
  // so 12:34:56Z prints as 14:34:56+02:00; NST3:30 prints 09:04:56-03:30.
  setTimeZone(c.tz);
  EXPECT_EQ(logger::formatTextLine(kMay1, c.level, c.msg), c.want);
}

// Letters, digits and -._/@^+ leave a message bare; a space, comma, colon, equals sign, quote,
// newline or non-ASCII letter puts it in quotes, and an empty message drops the msg key
// altogether.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLineTest,
    testing::Values(
        TextCase{"UtcUsesZ", "UTC0", Level::Error, "Valid nodes count is zero",
                 "time=\"2024-05-01T12:34:56Z\" level=error msg=\"Valid nodes count is zero\"\n"},
        TextCase{"SummerTimeEast", "CET-1CEST,M3.5.0,M10.5.0/3", Level::Info, "x y",
                 "time=\"2024-05-01T14:34:56+02:00\" level=info msg=\"x y\"\n"},
        TextCase{"HalfHourWest", "NST3:30", Level::Fatal, "x y",
                 "time=\"2024-05-01T09:04:56-03:30\" level=fatal msg=\"x y\"\n"},
        TextCase{"BareMessage", "UTC0", Level::Warning, "Az09-._/@^+",
                 "time=\"2024-05-01T12:34:56Z\" level=warning msg=Az09-._/@^+\n"},
        TextCase{"CommaIsQuoted", "UTC0", Level::Info, "a,b",
                 "time=\"2024-05-01T12:34:56Z\" level=info msg=\"a,b\"\n"},
        TextCase{"ColonIsQuoted", "UTC0", Level::Info, "curPodCnt:3",
                 "time=\"2024-05-01T12:34:56Z\" level=info msg=\"curPodCnt:3\"\n"},
        TextCase{"EqualsIsQuoted", "UTC0", Level::Info, "a=b",
                 "time=\"2024-05-01T12:34:56Z\" level=info msg=\"a=b\"\n"},
        TextCase{"NonAsciiLetterIsQuoted", "UTC0", Level::Info, "caf\xc3\xa9",
                 "time=\"2024-05-01T12:34:56Z\" level=info msg=\"caf\xc3\xa9\"\n"},
        TextCase{"EscapesInMessage", "UTC0", Level::Error, "say \"hi\"\n",
                 "time=\"2024-05-01T12:34:56Z\" level=error msg=\"say \\\"hi\\\"\\n\"\n"},
        TextCase{"EmptyMessageLeftOut", "UTC0", Level::Info, "",
                 "time=\"2024-05-01T12:34:56Z\" level=info\n"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

struct TerminalCase {
  const char* name;
  Level level;
  long seconds;
  std::string msg;
  std::string want;
};

class TerminalLineTest : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalLineTest, Formats) {
  const TerminalCase& c = GetParam();
  EXPECT_EQ(logger::formatTerminalLine(c.level, c.seconds, c.msg), c.want);
}

const std::string k44(44, 'm');

// A message is padded to 44 characters and followed by one more space: p gets 43 spaces, k44 none.
// One trailing newline goes first, so a\n\n counts as 2 characters and gets 42; e-acute is two
// bytes but one character, so with its quotes it gets 41.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalLineTest,
    testing::Values(
        TerminalCase{"Panic", Level::Panic, 0, "p",
                     "\x1b[31mPANI\x1b[0m[0000] p" + std::string(43, ' ') + " \n"},
        TerminalCase{"Fatal", Level::Fatal, 7, "Kube client set is null",
                     "\x1b[31mFATA\x1b[0m[0007] Kube client set is null" + std::string(21, ' ') +
                         " \n"},
        TerminalCase{"Error", Level::Error, 12, "e",
                     "\x1b[31mERRO\x1b[0m[0012] e" + std::string(43, ' ') + " \n"},
        TerminalCase{"Warning", Level::Warning, 123, "w",
                     "\x1b[33mWARN\x1b[0m[0123] w" + std::string(43, ' ') + " \n"},
        TerminalCase{"Info", Level::Info, 1234, "i",
                     "\x1b[36mINFO\x1b[0m[1234] i" + std::string(43, ' ') + " \n"},
        TerminalCase{"Debug", Level::Debug, 12345, "d",
                     "\x1b[37mDEBU\x1b[0m[12345] d" + std::string(43, ' ') + " \n"},
        TerminalCase{"Trace", Level::Trace, 0, "t",
                     "\x1b[37mTRAC\x1b[0m[0000] t" + std::string(43, ' ') + " \n"},
        TerminalCase{"ExactlyWide", Level::Info, 0, k44, "\x1b[36mINFO\x1b[0m[0000] " + k44 + " \n"},
        TerminalCase{"LongerNotCut", Level::Info, 0, k44 + "tail",
                     "\x1b[36mINFO\x1b[0m[0000] " + k44 + "tail \n"},
        TerminalCase{"OneTrailingNewlineDropped", Level::Info, 0, "a\n\n",
                     "\x1b[36mINFO\x1b[0m[0000] a\n" + std::string(42, ' ') + " \n"},
        TerminalCase{"NoQuotingAndCharactersCounted", Level::Info, 0, "\"\xc3\xa9\"",
                     "\x1b[36mINFO\x1b[0m[0000] \"\xc3\xa9\"" + std::string(41, ' ') + " \n"},
        TerminalCase{"EmptyMessage", Level::Info, 0, "",
                     "\x1b[36mINFO\x1b[0m[0000] " + std::string(44, ' ') + " \n"}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, WritesInfoAndAboveOnly) {
  struct {
    Level level;
    bool written;
  } cases[] = {{Level::Panic, true},  {Level::Fatal, true}, {Level::Error, true},
               {Level::Warning, true}, {Level::Info, true}, {Level::Debug, false},
               {Level::Trace, false}};
  for (const auto& c : cases) {
    // A suppressed level writes nothing, and reading then would wait the full 5 seconds. The info
    // line after it gives output() a complete line to stop at.
    logger::write(c.level, "event");
    logger::write(Level::Info, "end");  // marks where this case's output stops
    std::string pair = " level=" + std::string(logger::levelName(c.level)) + " msg=event\n";
    std::string want = (c.written ? "time=\"[^\"]+\"" + pair : "") + "time=\"[^\"]+\" level=info msg=end\n";
    EXPECT_THAT(output(), testing::MatchesRegex(want)) << logger::levelName(c.level);
  }
}

TEST_F(LoggerTest, FormattingHelpers) {
  logger::errorf("Get nodes info error: {}", "boom");
  logger::warnf("n:{}", 3);
  logger::infof("curPodCnt:{} podCntPerNode:{}", 5, 2);
  EXPECT_THAT(output(), testing::MatchesRegex(
                            "time=\"[^\"]+\" level=error msg=\"Get nodes info error: boom\"\n"
                            "time=\"[^\"]+\" level=warning msg=\"n:3\"\n"
                            "time=\"[^\"]+\" level=info msg=\"curPodCnt:5 podCntPerNode:2\"\n"));
}

// A pseudo-terminal in raw mode, so the bytes read back are the bytes written.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    // Without raw mode the terminal would turn each newline into carriage return and newline, and
    // the patterns would not match.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// The form follows whatever the descriptor is when the first line is written,
// and then stays; fd is swapped underneath the logger with dup2.
TEST(LoggerFormTest, FirstLineDecides) {
  Pty pty;
  Pipe pipe;
  ASSERT_GE(pty.master, 0);
  ASSERT_GE(pipe.r, 0);
  // A number of its own, so dup2 can change what the logger's descriptor refers to while both pipe
  // ends stay open.
  int fd = ::dup(pipe.w);
  ASSERT_GE(fd, 0);

  // Set up on a pipe, but a terminal by the first line: terminal form.
  logger::resetForTest(fd);
  ASSERT_EQ(::dup2(pty.slave, fd), fd);
  logger::write(Level::Info, "one");
  // The form was settled by the first line, so the next one goes to a pipe and must still be in
  // terminal form.
  ASSERT_EQ(::dup2(pipe.w, fd), fd);
  logger::write(Level::Error, "two");
  EXPECT_THAT(readLines(pty.master), testing::MatchesRegex("\x1b\\[36mINFO\x1b\\[0m\\[0000\\] one +\n"));
  EXPECT_THAT(readLines(pipe.r), testing::MatchesRegex("\x1b\\[31mERRO\x1b\\[0m\\[0000\\] two +\n"));

  // A pipe at the first line: key=value form, even on a terminal later.
  logger::resetForTest(fd);
  logger::write(Level::Info, "three");
  ASSERT_EQ(::dup2(pty.slave, fd), fd);
  logger::write(Level::Info, "four");
  EXPECT_THAT(readLines(pipe.r), testing::MatchesRegex("time=\"[^\"]+\" level=info msg=three\n"));
  EXPECT_THAT(readLines(pty.master), testing::MatchesRegex("time=\"[^\"]+\" level=info msg=four\n"));

  logger::resetForTest(2);
  ::close(fd);
}

// Runs body with standard error sent to a pipe and returns what it wrote there.
template <typename F>
std::string captureStderr(F body) {
  // Nobody reads until body returns, so its output has to fit in the pipe's buffer.
  Pipe pipe;
  int saved = ::dup(2);
  if (pipe.r < 0 || saved < 0) return "capture failed";
  ::dup2(pipe.w, 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  // pipe.w is still open here, so no end of file comes; a final newline is what makes this return
  // without delay.
  return readLines(pipe.r);
}

TEST(LoggerFailureTest, NotesTheFailureOnStandardErrorAndCarriesOn) {
  Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  int fd = ::dup(pipe.w);
  ASSERT_GE(fd, 0);
  ::close(fd);  // fd is now invalid
  logger::resetForTest(fd);
  // The pipe made in captureStderr can be given the number just closed, as its read end; writing
  // to a read end fails with the same error text.
  std::string noted = captureStderr([] { logger::write(Level::Error, "lost"); });
  EXPECT_EQ(noted, "Failed to write to log, Bad file descriptor\n");

  // Makes the same number valid again without a reset: the logger has to keep trying its
  // descriptor after a failure.
  ASSERT_EQ(::dup2(pipe.w, fd), fd);
  logger::write(Level::Info, "kept");
  EXPECT_THAT(readLines(pipe.r), testing::MatchesRegex("time=\"[^\"]+\" level=info msg=kept\n"));
  logger::resetForTest(2);
  ::close(fd);
}

TEST(LoggerFatalTest, WritesItsLineAndExitsAtOnce) {
  // Re-run the test binary for the child rather than fork a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exit handler stands for clean-up that must not run.
  auto fatal = [] {
    logger::resetForTest(2);
    // Writes straight to descriptor 2 with its length of 13, past the logger. If fatalf ran exit
    // handlers, this text would reach the parent and fail the match.
    std::atexit([] { (void)!::write(2, "clean-up ran\n", 13); });
    logger::fatalf("Failed: {}", "no config");
  };
  EXPECT_EXIT(fatal(), testing::ExitedWithCode(1),
              testing::AllOf(testing::ContainsRegex("^time=\"[^\"]+\" level=fatal msg=\"Failed: no config\"\n$"),
                             testing::Not(testing::HasSubstr("clean-up ran"))));
}

// Lines longer than a pipe's atomic write size from several threads: every
// line must arrive whole.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::size_t kBody = 6000;

  // Should the reader give up, writers get EPIPE rather than block for ever.
  signal(SIGPIPE, SIG_IGN);
  std::string all;
  std::thread reader([&] {
    // The writers produce 4 * 50 * 6000 = 1200000 bytes of bodies alone, so reading has to run
    // beside them or they could block on a full pipe.
    all = readToEnd(pipe_.r, 10000);
    ::close(pipe_.r);
    pipe_.r = -1;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, kBody] {
      // Thread t repeats one letter, a for 0 up to d for 3, so a foreign byte in a line gives
      // itself away.
      std::string body(kBody, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger::write(Level::Info, body);
    });
  }
  for (auto& w : writers) w.join();
  // The order matters: writers done, logger moved off the pipe, write end closed. Only then does
  // the reader see end of file instead of waiting out its 10 seconds.
  logger::resetForTest(2);
  ::close(pipe_.w);
  pipe_.w = -1;
  reader.join();

  std::vector<int> perThread(kThreads, 0);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string line = all.substr(start, end - start);
    start = end + 1;
    std::size_t msg = line.find(" level=info msg=");
    ASSERT_NE(msg, std::string::npos) << line.substr(0, 80);
    // 16 is the length of " level=info msg="; the body holds only letters and so stands unquoted.
    std::string body = line.substr(msg + 16);
    ASSERT_EQ(body.size(), kBody) << line.substr(0, 80);
    int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
    ++perThread[t];
  }
  EXPECT_THAT(perThread, testing::Each(kLines));
}

}  // namespace
