// Holds the counting lock of a data directory until its standard input
// closes: lets the Apache tests keep httpd's workers waiting inside their
// handlers. Prints "held" once it holds the lock.
//   tolvexap-test-hold-lock DATA_DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostsetup/binding.h"
#include "counter/exclusive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tolvexap-test-hold-lock DATA_DIR\n", stderr);
    return 2;
  }
  tolvexap::StartApplication({.data_directory = std::string(argv[1])});
  tolvexap::TExclusiveLock lock;
  if (!lock.Lock()) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  lock.Unlock();
  return 0;
}
