// The benchmarks' own option, --model=DIR: another model (such as the real
// one) in the synthetic one's place. Taken out of the arguments before Google
// Benchmark reads them, since it refuses options it does not know.
#pragma once

#include <string>

// The value of the last --model=DIR, "" without one; removes every such option
// from argc/argv.
inline std::string take_model_option(int& argc, char** argv) {
  const std::string option = "--model=";
  std::string model;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(option, 0) == 0) {
      model = arg.substr(option.size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return model;
}
