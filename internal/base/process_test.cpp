/*
 * Runs real programs, mostly small sh scripts, and checks output, status, errors and the end of
 * processes that are stopped. Most tests go through RunArgs; the last one uses StartProcess and so
 * waits for the child itself.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/cancel_later_test.h"
#include "internal/base/task.h"

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

// Replaces any argv in o. The background context leaves only o.timeout to stop the program early.
ProcessResult RunArgs(std::vector<std::string> argv, ProcessOptions o = {}) {
  o.argv = std::move(argv);
  return RunProcess(Context::Background(), o);
}

TEST(Process, CapturesOutputAndStatus) {
  auto r = RunArgs({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "exit status 3");
  EXPECT_TRUE(Is(*r.error, ErrExitStatus));

  auto ok = RunArgs({"true"});
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.exit_code, 0);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto r = RunArgs({"echo", "$HOME; rm -rf /nonexistent", "`id`"});
  EXPECT_EQ(r.out, "$HOME; rm -rf /nonexistent `id`\n");
}

TEST(Process, MergedOutputStdinEnvAndDir) {
  ProcessOptions o;
  o.merge_output = true;
  o.stdin_data = "from stdin";
  o.env = {{"TARN_PROBE", "v a l"}};
  o.dir = "/tmp";
  auto r = RunArgs({"sh", "-c", "cat; echo; echo \"$TARN_PROBE\" >&2; pwd"}, o);
  // cat ends only because standard input is closed after the data. The probe line is written to
  // standard error, yet lands between the others since both share one pipe.
  EXPECT_EQ(r.out, "from stdin\nv a l\n/tmp\n");
  EXPECT_TRUE(r.err.empty());
}

TEST(Process, MissingProgram) {
  auto r = RunArgs({"/nonexistent/program"});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Text().find("/nonexistent/program"), std::string::npos);
}

TEST(Process, NoDescriptorIsInherited) {
  const int opened = open("/dev/null", O_RDONLY);
  const int leaked = dup2(opened, 100);  // dup2 leaves O_CLOEXEC off
  ASSERT_EQ(leaked, 100);
  auto r = RunArgs({"sh", "-c", "ls /proc/self/fd"});
  close(leaked);
  close(opened);
  EXPECT_EQ(r.out.find(std::to_string(leaked) + "\n"), std::string::npos) << r.out;
}

// Running, not merely a zombie that nobody has reaped yet.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  // Splitting at blanks works for a name such as "(sleep)"; one with a blank inside would shift
  // the state field. A process that is gone has no file, so the read fails.
  if (!(stat >> pid_text >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  ProcessOptions o;
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  // The child starts a grandchild and reports its pid; both must die at the limit.
  auto r = RunArgs({"sh", "-c", "sleep 60 & echo $!; wait"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Is(*r.error, ErrProcessTimeout));
  EXPECT_EQ(r.error->Text(), "process timed out after 200ms");
  // The pid was printed before the limit, so this also shows that output survives a timeout; stoi
  // stops at the line break.
  const pid_t grandchild = std::stoi(r.out);
  // The grandchild is not ours to wait for, so its end is polled for up to 100 times 10 ms, about
  // 1 s.
  for (int i = 0; i < 100 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(Process, ContextEndKillsTheChild) {
  CancelledLater later = CancelLater(50ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(later.ctx, {.argv = {"sleep", "60"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Is(*r.error, ErrCanceled));
  later.canceller.Wait();
}

TEST(Process, SignalDeathIsReported) {
  // $$ is the shell's own pid, so the signal hits the direct child.
  auto r = RunArgs({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.error->Text(), "signal: killed");
}

TEST(Process, OutputIsCapped) {
  ProcessOptions o;
  o.max_output = 1000;
  // 100000 bytes exceed the usual 64 KiB pipe buffer, so head can exit with 0 only if the bytes
  // past the cap are read too.
  auto r = RunArgs({"head", "-c", "100000", "/dev/zero"}, o);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.out.size(), 1000u);
}

// A program that runs on after we end writes to our own output, never to a pipe that closes.
TEST(Process, StartedWithOurOutputItWritesThere) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int saved = dup(STDOUT_FILENO);
  // The child takes whatever is descriptor 1 at the spawn, so the pipe stands there just for that
  // call, and the test's own output is restored before any check can print.
  dup2(fds[1], STDOUT_FILENO);
  auto p = StartProcess({.argv = {"echo", "ours"}, .inherit_output = true});
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->out.Valid());
  EXPECT_FALSE(p->err.Valid());
  int status = 0;
  ASSERT_EQ(waitpid(p->pid, &status, 0), p->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buf[16] = {};
  // The child has been waited for, so its 5 bytes are already in the pipe.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "ours\n");
  close(fds[0]);
}

}  // namespace
}  // namespace tarn::base
