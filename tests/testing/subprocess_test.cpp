/*
 * Runs short /bin/sh scripts as real processes and checks what the helpers report about output,
 * exit codes, signals and timeouts. A run call covers a whole process life and returns one result,
 * while a Child is driven in steps: wait for text on stderr, signal it, then collect its end.
 * Scripts that are to be killed print a word first, which shows that they got going.
 */
#include "testing/subprocess.h"

#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::run;
using testing_support::RunOptions;

// The first argument is the program's own argv[0]; the path to execute is given separately to run
// or Child. PATH is set explicitly so that scripts find tools such as env, sort and sleep.
RunOptions shell(const std::string& script) {
  RunOptions o;
  o.args = {"sh", "-c", script};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.timeout = 20s;
  return o;
}

TEST(Run, CapturesBothStreamsExitCodeEnvironmentAndDirectory) {
  testing_support::ScratchDir scratch("subprocess-test");
  const std::string dir = scratch.path();
  ASSERT_NE(dir, "") << scratch.error().message();
  RunOptions o = shell("echo out; echo err >&2; env | sort; pwd; test -t 2 || echo notty; exit 7");
  o.env["ONLY"] = "this";
  o.cwd = dir;
  auto r = run("/bin/sh", o);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "err\n");
  // Nothing from the test's own environment leaks in (sh adds PWD itself).
  EXPECT_EQ(r.out, "out\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + dir + "\n" + dir + "\nnotty\n");
}

// A reader that drained one stream to its end before the other would leave the child blocked on
// the full second pipe, and both would wait forever.
TEST(Run, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written alternately.
  auto r = run("/bin/sh", shell("i=0; while [ $i -lt 2000 ]; do "
                                "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                                "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2; "
                                "i=$((i+1)); done"));
  EXPECT_EQ(r.exitCode, 0);
  // Each line is 70 characters plus a newline, so 2000 lines make 142000 bytes per stream.
  EXPECT_EQ(r.out.size(), 2000u * 71);
  EXPECT_EQ(r.err.size(), 2000u * 71);
}

TEST(Run, TimeoutKillsTheChild) {
  // With exec, sleep takes over the shell's process, so the kill reaches it directly. A separate
  // sleep could survive the shell and hold the output pipes open.
  RunOptions o = shell("echo started; exec sleep 60");
  o.timeout = 300ms;
  auto r = run("/bin/sh", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, 9);
  // Output written before the deadline is kept.
  EXPECT_EQ(r.out, "started\n");
}

TEST(Run, StartFailuresAreReported) {
  auto missing = run("/nonexistent/program", shell("true"));
  // A script can exit with 127 as well, so the message naming the path is what identifies a failed
  // start.
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_NE(missing.err.find("/nonexistent/program"), std::string::npos);

  RunOptions badDir = shell("true");
  badDir.cwd = "/nonexistent/dir";
  auto r = run("/bin/sh", badDir);
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.err.find("/nonexistent/dir"), std::string::npos);
}

TEST(Run, StderrOnPseudoTerminalIsATerminalAndUntranslated) {
  RunOptions o = shell("test -t 2 && printf 'tty\\nline\\n' >&2; test -t 1 || echo pipe");
  o.usePty = true;
  auto r = run("/bin/sh", o);
  EXPECT_EQ(r.exitCode, 0);
  // Terminals usually turn each newline into carriage return plus newline; here the bytes must
  // arrive unchanged. This check also catches a stderr that is no terminal, as the script would
  // then print nothing there and still exit with 0.
  EXPECT_EQ(r.err, "tty\nline\n");
  EXPECT_EQ(r.out, "pipe\n");
}

TEST(Child, WaitForStderrGivesUpWhenTheStreamCloses) {
  Child child("/bin/sh", shell("echo something else >&2"));
  EXPECT_FALSE(child.waitForStderr("never printed", 10s));
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.stderrSoFar(), "something else\n");
}

TEST(Child, LongRunningChildIsKilledBySignal) {
  Child child("/bin/sh", shell("echo up >&2; exec sleep 60"));
  ASSERT_TRUE(child.waitForStderr("up", 10s));
  // A zero timeout only polls: no value means the child is still running.
  EXPECT_FALSE(child.wait(0ms).has_value());
  child.kill();
  EXPECT_EQ(child.wait(10s), 128 + 9);
}

TEST(Child, WaitStatusTellsAnEndBySignalFromAnExitWith128PlusIt) {
  Child killed("/bin/sh", shell("echo up >&2; exec sleep 60"));
  ASSERT_TRUE(killed.waitForStderr("up", 10s));
  killed.kill(SIGTERM);
  auto status = killed.waitStatus(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  // The system hands out a process's end status only once, so Child has to remember it for this
  // second call. SIGTERM is 15, giving 143, the same number the plain exit below produces.
  EXPECT_EQ(killed.wait(0ms), 128 + SIGTERM);

  Child exited("/bin/sh", shell("exit 143"));
  status = exited.waitStatus(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 143) << *status;
  EXPECT_EQ(exited.wait(0ms), 143);
}

TEST(Run, NewPidNamespaceMakesTheProgramItsPid1AndOnlyThatOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only CAP_SYS_ADMIN may make a PID namespace";
  const std::string ours = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  // The single quotes keep the outer shell from expanding $$, so the inner shell prints its own
  // number.
  RunOptions inside = shell("echo $$; sh -c 'echo $$'; readlink /proc/self/ns/pid");
  inside.newPidNamespace = true;
  auto r = run("/bin/sh", inside);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The program is 1, the next process in there is not. Which number it gets
  // is not ours to say: qemu-user's own thread and the sanitizers' helpers
  // take numbers there too.
  EXPECT_EQ(r.out.substr(0, 2), "1\n") << r.out;
  EXPECT_NE(r.out.substr(2, 2), "1\n") << r.out;
  // The last line: the namespace the program ran in.
  const size_t last = r.out.size() < 2 ? 0 : r.out.rfind('\n', r.out.size() - 2) + 1;
  // The search for last skips the final newline. For "1\n2\npid:[7]\n", 12 bytes, it starts at 10,
  // finds the newline at 3 and yields 4, where the link text begins.
  EXPECT_NE(r.out.substr(last), ours + "\n");
  // The next program starts in the test's namespace again.
  auto after = run("/bin/sh", shell("readlink /proc/self/ns/pid"));
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, ours + "\n");
}

}  // namespace
