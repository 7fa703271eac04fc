// build/voice-console --plain as a real process for tests: keys go in as lines
// on its standard input, its event lines come back from its standard output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace voice::testing {

class PlainConsole {
 public:
  // Starts `program` --plain `args`; `env` (NAME=VALUE) extends our
  // environment. Standard error, the console's and in --plain its worker's
  // too, goes to `error_log`, made afresh (by default nowhere: ALSA's chatter).
  PlainConsole(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& error_log = "/dev/null");
  // Kills and reaps a console still running.
  ~PlainConsole();
  PlainConsole(const PlainConsole&) = delete;
  PlainConsole& operator=(const PlainConsole&) = delete;

  pid_t pid() const { return pid_; }
  void press(const std::string& key);
  // Closes its standard input, as the end of a script would.
  void close_keys();
  void signal(int sig) const;

  // The next line, from the last one taken, that starts with `prefix`; every
  // line read is kept in `lines`.
  std::optional<std::string> line_starting(const std::string& prefix, double timeout = 10.0);
  // The exit status (128 + signal number when killed), or nothing after `timeout` seconds.
  std::optional<int> wait_exit(double timeout);

  std::vector<std::string> lines;

 private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::size_t taken_ = 0;
  std::optional<int> status_;
};

}  // namespace voice::testing
