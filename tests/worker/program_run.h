// Runs a program to its end with standard output and error captured apart.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/windows_worker.h"

// Declared outside the namespace on purpose: inside voice::testing it would name another variable,
// not the C library's.
extern char** environ;

namespace voice::testing {

struct ProgramRun {
  int exit_code = -1;  // 128 + signal number when killed
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's contents with `bytes`.
inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// This process's environment with `env` entries (NAME=VALUE) put over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name keeps its "=", so an override of HOME= does not also remove an entry such as
    // HOMEPAGE=.
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), env.begin(), env.end());
  return merged;
}

// `env` entries (NAME=VALUE) override or extend this process's environment.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir_template[] = "/tmp/program-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(dir_template);
  // Output goes to files, not pipes: the child can write any amount to either stream without
  // blocking on a parent that is only waiting.
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input meets the end of file at once instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A Windows program of the cross build runs under Wine.
  std::vector<std::string> argv_text = command_line(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers reach into argv_text, which must stay alive and unchanged until posix_spawn
  // returns; the same holds for envp and env_text.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The first argument is used as a path, with no search through PATH. Failure comes back as the
  // return value, not through errno.
  const int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::filesystem::remove_all(dir);
    throw std::runtime_error("cannot start " + program);
  }
  int status = 0;
  // Retries when a signal interrupts the wait; otherwise status would stay 0 and read as a normal
  // exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  // A program killed by signal 9 gives 128 + 9 = 137, as in a shell.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace voice::testing
