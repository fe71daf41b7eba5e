// Test helpers: part of a test run in a fresh process under a deadline, and the peak memory of a process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

/// Environment variables that tell a test program started by runInChild what to do.
inline constexpr const char* CHILD_PART_VAR = "KV_TEST_CHILD";
inline constexpr const char* CHILD_DATA_VAR = "KV_TEST_CHILD_DATA";
inline constexpr const char* CHILD_RESULT_FD_VAR = "KV_TEST_CHILD_FD";

/// In a test program that runInChild started for part: the data that the parent gave; nothing
/// in the parent and in a child for another part. A test can ask this first thing and do the
/// child's work there, ending with childResult, so that nothing of the parent's set-up (temporary
/// folders, say) is made again in the child.
inline std::optional<std::string> childData(const std::string& part) {
  const char* p = std::getenv(CHILD_PART_VAR);
  if (!p || part != p) return std::nullopt;
  const char* data = std::getenv(CHILD_DATA_VAR);
  return std::string(data ? data : "");
}

/// In the child: hands text to the parent and ends the process at once (no test report, no exit
/// handlers: the parent judges the test).
[[noreturn]] inline void childResult(const std::string& text) {
  const char* fdText = std::getenv(CHILD_RESULT_FD_VAR);
  const int fd = fdText ? std::atoi(fdText) : -1;
  for (size_t done = 0; fd >= 0 && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(2);
    done += static_cast<size_t>(n);
  }
  _exit(fd >= 0 ? 0 : 2);
}

/// Runs part of the current test in a fresh process, never a fork of this one (which may run
/// threads: the GUI toolkit's, a decode's, a save's): this test program is started again with a
/// filter that selects the current test alone, in this working directory. The child runs the
/// test from its start; when it reaches this call for the same part it runs f(data) and hands
/// its text back (childResult); calls for other parts give nothing there. Whatever the test does
/// before the call is thus done again in the child: a test whose set-up must not be repeated
/// asks childData(part) first. Returns the child's text; nothing when it did not hand one over
/// within the deadline (it is killed: a hang fails the test instead of stalling it) or did not
/// end cleanly (a crash, a failed assertion).
inline std::optional<std::string> runInChild(const std::string& part, const std::function<std::string(const std::string&)>& f,
                                             std::chrono::seconds deadline, const std::string& data = "") {
  if (std::getenv(CHILD_PART_VAR)) {
    if (const auto given = childData(part)) {
      if (!f) _exit(3);
      childResult(f(*given));
    }
    return std::nullopt;  // another part's child: never a grandchild
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The child's end is moved to a number of its own there, which keeps it open across exec.
  const int childFd = fds[1] == 100 ? 101 : 100;
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("KV_TEST_CHILD", 0) != 0) envText.push_back(entry);
  }
  envText.push_back(std::string(CHILD_PART_VAR) + "=" + part);
  envText.push_back(std::string(CHILD_DATA_VAR) + "=" + data);
  envText.push_back(std::string(CHILD_RESULT_FD_VAR) + "=" + std::to_string(childFd));
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) self.assign(exe, static_cast<size_t>(len));
  std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  // Read until the child has ended (a process it started may hold the pipe open) or the deadline.
  std::string out;
  int status = 0;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto drain = [&] {
    char buf[4096];
    for (pollfd p{fds[0], POLLIN, 0}; poll(&p, 1, 0) > 0;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  while (!ended && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 50);
    drain();
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  drain();
  close(fds[0]);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

/// A "kB" figure of /proc/self/status (VmRSS, VmHWM), in bytes; 0 when it cannot be read.
inline size_t procStatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

/// Restarts the peak resident memory (VmHWM) at what the process holds now. False where the
/// kernel does not allow it.
inline bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.close();
  return static_cast<bool>(out);
}

}  // namespace kvtest
