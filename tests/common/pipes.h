// Shared by the behaviour suite and the guests' init, which both collect a
// program's stdout and stderr from two pipes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

// Appends what is ready on each pipe of fds to its sink, after a poll, and
// closes (and marks with -1) a pipe that has reached its end. Returns how
// many pipes are still open.
inline int read_ready(pollfd (&fds)[2], std::string *const (&sinks)[2]) {
  int open = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    if (fds[i].revents != 0) {
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
    }
    ++open;
  }
  return open;
}
