// Takes the credentials lock in a process of its own for the lock tests: prints
// "locked" once it holds the lock and keeps it until its standard input ends.
#include <cstdio>
#include <string>

#include "session/file_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOCKFILE\n", argv[0]);
    return 2;
  }
  vorn::session::FileLock lock(argv[1]);
  auto held = lock.Do([] {
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return vorn::util::Ok();
  });
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().Text().c_str());
    return 1;
  }
  return 0;
}
