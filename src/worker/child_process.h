// A program that the worker runs to its end, its standard error read: the
// model proof (model_check.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace voice {

struct ProgramEnd {
  std::optional<int> exit_code;  // set when the program ended by itself
  std::string crash;             // otherwise how the system ended it: "SIGABRT", "access violation", ...
  std::string error_output;      // the last part of what it wrote to standard error
};

// Runs `program` with `args` and waits for its end. Its standard input and
// output are the null device and its standard error is read, keeping the last
// `kept_bytes` or a little more; it gets no other handle or descriptor of this
// process. On Windows abort()'s exit code 3 and the system's exception codes
// (access violation, stack overflow, ...) count as crashes. Throws std::runtime_error with the system's text when the program
// cannot be started or its end cannot be learnt.
ProgramEnd run_to_end(const std::string& program, const std::vector<std::string>& args, std::size_t kept_bytes);

}  // namespace voice
