// The harness probe: a real row first runs this under its condition's
// command, to tell a command that cannot work here, or a condition that does
// not take effect here, from a faulty program. It writes "probe" and exits
// with 3; each argument adds a measurement, a line each:
//
//   trace  whether a child may ask to be traced as the program's child asks
//          to be: a child asks for it (PTRACE_TRACEME), writes "traceme: ok"
//          or "traceme: " and the error, and then tries to exec kNowhere,
//          which names no file, so that a launcher that records the probe
//          has a path to read from the child's memory
//   tasks  whether a thread can be started ("thread: ok" or the error) and,
//          from it, a process forked ("fork: ok" or the error), as the
//          program does
//   exec   whether a child can execute /bin/true ("exec: ok" or the error)
//   write PATH   appends a line to PATH ("write: ok" or the error), and
//   remove PATH  removes PATH ("remove: ok" or the error): changes that the
//                observer of the unwatched runs must report
//
// Static, so that it starts in any root.

#include <fcntl.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kNowhere[] = "/dev/null/probe";

const char *answer(int error) { return error ? std::strerror(error) : "ok"; }

void trace(char **argv) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    errno = 0;
    long rc = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::printf("traceme: %s\n", answer(rc == 0 ? 0 : errno));
    std::fflush(stdout);
    execv(kNowhere, argv);
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

// The fork's error, from the thread.
void *fork_from_thread(void *) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return reinterpret_cast<void *>(static_cast<long>(errno));
  waitpid(child, nullptr, 0);
  return nullptr;
}

void tasks() {
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, fork_from_thread, nullptr);
  std::printf("thread: %s\n", answer(error));
  if (error) return;
  void *fork_error = nullptr;
  pthread_join(thread, &fork_error);
  std::printf("fork: %s\n",
              answer(static_cast<int>(reinterpret_cast<long>(fork_error))));
}

void exec() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    char true_path[] = "/bin/true";
    char *true_argv[] = {true_path, nullptr};
    execv(true_path, true_argv);
    const int error = errno;
    (void)!write(fds[1], &error, sizeof error);
    _exit(1);
  }
  close(fds[1]);
  int error = 0;
  if (child < 0) error = errno;
  if (child > 0 && read(fds[0], &error, sizeof error) != sizeof error) {
    error = 0;
  }
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  std::printf("exec: %s\n", answer(error));
}

}  // namespace

int main(int argc, char **argv) {
  std::puts("probe");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "trace") == 0) trace(argv);
    if (std::strcmp(argv[i], "tasks") == 0) tasks();
    if (std::strcmp(argv[i], "exec") == 0) exec();
    if (std::strcmp(argv[i], "write") == 0 && i + 1 < argc) {
      const int fd = open(argv[++i], O_WRONLY | O_CREAT | O_APPEND, 0644);
      const bool done = fd >= 0 && write(fd, "probe\n", 6) == 6;
      std::printf("write: %s\n", answer(done ? 0 : errno));
      if (fd >= 0) close(fd);
    }
    if (std::strcmp(argv[i], "remove") == 0 && i + 1 < argc) {
      std::printf("remove: %s\n", answer(unlink(argv[++i]) == 0 ? 0 : errno));
    }
  }
  return 3;
}
