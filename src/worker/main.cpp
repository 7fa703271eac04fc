#include <cstdio>
#include <exception>
#include <iostream>

#include "common/json_writer.h"
#include "worker/devices.h"
#include "worker/options.h"

int main(int argc, char** argv) {
  const voice::ParseOutcome parsed = voice::parse_options(argc, argv);
  std::cout << parsed.out << std::flush;
  std::cerr << parsed.err << std::flush;
  if (!parsed.options) return parsed.exit_code;
  const voice::Options& options = *parsed.options;
  try {
    if (options.list_devices) {
      std::cout << voice::write_json(voice::to_json(voice::devices())) << std::endl;
      return 0;
    }
    return 2;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
