// Arbitrary file contents through the diagnostic mode's WAV reading. A file is
// either refused with std::runtime_error or cut into whole frames at offsets
// 0, 640, 1280, ... whose bytes cannot outnumber the file's own. The bytes sit
// in an in-memory file so that the reader opens them by path, as it does a
// file named on the command line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "recognition/recognizer.h"
#include "worker/diagnostic.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

int memory_file() {
  static const int fd = [] {
    const int made = memfd_create("fuzz-wav", 0);
    if (made < 0) broken("memfd_create failed");
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  if (ftruncate(fd, 0) != 0) broken("ftruncate failed");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) broken("pwrite failed");
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::int64_t expected_offset = 0;
  try {
    voice::for_each_wav_frame(path, [&](const voice::PcmFrame& frame, std::int64_t offset) {
      if (offset != expected_offset) broken("frames out of order");
      if (frame.size() != static_cast<std::size_t>(voice::FRAME_BYTES)) broken("a frame of the wrong size");
      expected_offset += voice::FRAME_BYTES;
      if (static_cast<std::size_t>(expected_offset) > size) broken("more audio than the file holds");
    });
  } catch (const std::runtime_error&) {
    // A refused file; the message is the diagnostic mode's to choose.
  }
  return 0;
}
