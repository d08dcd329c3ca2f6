/*
 * Spawns a child with standard input on /dev/null and standard output and error on two
 * close-on-exec pipes, then collects what it writes. pump is the only place that reads. readLine
 * calls it until outBuffer_ holds a line feed; finish calls it until both pipes end or the limit
 * passes, then reaps the child and hands over both buffers. The destructor kills and reaps a child
 * that finish has not reaped.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace halvik::testing {

namespace {

// The returned pointers point into texts, which must outlive them and must not be resized. The
// trailing nullptr ends the list, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ToolProcess::ToolProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // On a pipe failure the constructor returns with pid_ still -1, so started() is false.
  if (::pipe2(outPipe, O_CLOEXEC) < 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  // argv[0] is the path itself. Only env is passed as the environment, so the child inherits none
  // of this process's variables.
  if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data()) != 0) {
    pid_ = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends were closed just above, so end of file arrives on these read ends once every
  // copy held by the child and its descendants is closed.
  out_ = outPipe[0];
  err_ = errPipe[0];
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Reads what is available from either pipe, waiting at most `limitMs`;
// false once both have ended or the limit passed with nothing read.
bool ToolProcess::pump(int limitMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // A closed pipe has fd -1, which poll ignores; with both pipes closed there is nothing to wait
  // for.
  if (out_ < 0 && err_ < 0) return false;
  const int ready = ::poll(fds, 2, limitMs);
  // An interrupted poll returns true, so callers loop and recompute their remaining time; any
  // other error returns false.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    // Each call reads at most once from each ready pipe, so output larger than 4096 bytes arrives
    // over several calls.
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
    if (got > 0) {
      (i == 0 ? outBuffer_ : errBuffer_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_ : err_) = -1;
    }
  }
  return true;
}

std::optional<std::string> ToolProcess::readLine(int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (auto end = outBuffer_.find('\n'); end != std::string::npos) {
      std::string line = outBuffer_.substr(0, end);
      outBuffer_.erase(0, end + 1);
      return line;
    }
    // Once standard output has ended, a partial line without a line feed left in outBuffer_ is not
    // returned.
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A false pump before the deadline, for example after an interrupted or failed poll, only
    // loops and polls again; only passing the deadline ends the wait.
    if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

void ToolProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

Finished ToolProcess::finish(int limitMs) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (out_ >= 0 || err_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and draining stops; waitpid below then reaps the killed
    // child.
    if (left.count() <= 0) {
      finished.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(static_cast<int>(left.count()));
  }
  int status = 0;
  // The blocking wait comes after the pipes close, because a child can close its outputs and still
  // run. It is retried only on EINTR.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A normal exit gives its code, and a signal gives 128 plus its number, so SIGTERM (15) gives
  // 143.
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished.out = std::move(outBuffer_);
  finished.err = std::move(errBuffer_);
  return finished;
}

Finished runProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                    int limitMs) {
  ToolProcess process(path, args, env);
  // A failed spawn is reported as status -1, with a message in err, without calling finish.
  if (!process.started()) return Finished{.status = -1, .err = "could not start " + path};
  return process.finish(limitMs);
}

}  // namespace halvik::testing
