// A plain TCP relay on loopback, the floor under any forwarding client: accepts on the
// first port, connects to the second, and copies both ways with poll, read and write,
// one process per connection. No encryption, no framing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void reap(int sig) {
  (void)sig;
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
}

static int copy_once(int from, int to, char* buf, size_t size) {
  ssize_t n = read(from, buf, size);
  if (n <= 0) return -1;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = write(to, buf + done, (size_t)(n - done));
    if (w <= 0) return -1;
    done += w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  signal(SIGCHLD, reap);  // the children's CPU time is added to this process's
  int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  at.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 64) != 0) return 1;
  for (;;) {
    int visitor = accept(listener, NULL, NULL);
    if (visitor < 0) continue;
    if (fork() != 0) {
      close(visitor);
      continue;
    }
    struct sockaddr_in target = at;
    target.sin_port = htons((unsigned short)atoi(argv[2]));
    int app = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(app, (struct sockaddr*)&target, sizeof target) != 0) _exit(1);
    static char buf[256 * 1024];
    struct pollfd fds[2] = {{visitor, POLLIN, 0}, {app, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents && copy_once(visitor, app, buf, sizeof buf) != 0) break;
      if (fds[1].revents && copy_once(app, visitor, buf, sizeof buf) != 0) break;
    }
    _exit(0);
  }
}
