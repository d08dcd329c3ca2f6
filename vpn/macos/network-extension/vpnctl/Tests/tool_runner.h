// Runs a program the way a script or front end does: arguments, a chosen
// environment, standard output and error captured through pipes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace halvik::testing {

struct Finished {
  // The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  std::string out = {};
  std::string err = {};
  bool timedOut = false;
};

// A started child process; reads never block longer than the given limit,
// which is a safety net against hangs, not a measure of speed.
class ToolProcess {
 public:
  ToolProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  bool started() const { return pid_ > 0; }
  // The next line of standard output without its line feed; nothing when
  // output ends or `limitMs` passes first.
  std::optional<std::string> readLine(int limitMs);
  void signal(int number);
  // Reads the rest of both outputs and reaps the process; kills it if it
  // has not ended within `limitMs`.
  Finished finish(int limitMs);

 private:
  bool pump(int limitMs);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
};

Finished runProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                    int limitMs);

}  // namespace halvik::testing
