// A Windows process that stands in for the game as the worker's owner when
// Linux tests run the Windows worker under Wine: the worker can only watch a
// Windows process. Prints its Windows process id on a line of its own and then
// lives until it is killed.
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}
