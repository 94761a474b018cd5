// Fault-injection launcher: runs a program under a seccomp filter that makes
// the kernel give one chosen answer, and reports the program's exit status
// as its own (128 + N when a signal N ended it).
//
//   launcher [--record FILE] [--no-argv] [--argv0 NAME] [--path]
//            [--own-env] [--allow-reexec] [--libc NAME] MODE PROGRAM [ARG...]
//
// MODE is one of the modes of modes.cpp. The supervised modes keep the
// launcher as the program's parent, serve the calls that their filter sends
// them through seccomp user notification, and write the calls that touch
// the child to FILE, one line each, in the order they were made (the table
// in calls.cpp; WHO and TARGET are "main", the program's main thread,
// "thread", another thread of it, "child", a child of it, or a number):
//   fork WHO, vfork WHO             a new process (threads have no line)
//   traceme WHO                     ptrace(PTRACE_TRACEME)
//   exec WHO PATH [ARGV] ENV        execve; ENV is own-env when it passes
//                                   the program's own environment
//   wait WHO TARGET OPTIONS         wait4 or waitpid; waitid as "waitid";
//                                   OPTIONS in hex (__WALL is 0x40000000)
//   peek WHO TARGET ADDR [STATE]    ptrace(PTRACE_PEEKUSER); for the main
//                                   thread, whether the thread that waited
//                                   for the child still runs: thread-gone,
//                                   thread-alive or no-wait-yet
//   ptrace WHO REQUEST TARGET ADDR DATA   any other ptrace request
//   poll WHO NFDS TIMEOUT           poll or ppoll, TIMEOUT in ms
//   kill|tkill|tgkill|sigqueue|tgsigqueue|pidfd_send_signal WHO TARGET SIG
//                                   a signal aimed outside the program
//   write WHO STREAM "BYTES"        write or writev of the program or of
//                                   its child before its exec; STREAM is 1
//                                   or 2 when the descriptor is on the file
//                                   the program started with there (a copy
//                                   of stderr reads 2), else FD=FILE; BYTES
//                                   as a C string, " +N" for N bytes past
//                                   the first 4096 (pwrite64 and pwritev
//                                   add the offset before them)
//   state WHO blocked MASK (program: MASK)   the signals a thread or the
//                                   program leaves blocked as it ends,
//                                   where they differ from the start
//   child exits N, child killed N   how the child ended, once the program
//                                   has exited
// and every other call that is not the C library's own (beyond.cpp) as
// NAME WHO ARGUMENTS. The thread's wait goes through only once the child
// has asked to exec (or 200 ms have passed), a program thread's write only
// once no child is on its way to its exec (or 200 ms have passed), and the
// child's /bin/true ends only once the program has exited, so that the
// record's order is always the same. With PTRACE_LAUNCHER_CALLS=FILE every
// call of the program and of its child is appended to FILE, allowed or not.
// --no-argv starts the program with an empty argument vector (it wins over
// --argv0); --argv0 NAME starts it with NAME as argv[0] in place of PROGRAM;
// --path looks PROGRAM, a bare name, up on PATH as a shell does, and starts
// the file found with the name as argv[0]. The program starts with the
// launcher's descriptors 0, 1 and 2 as they are, open or closed. --libc NAME
// names the C library the program is built with, as
// tests/tables/c-libraries does (default: glibc); its line says which calls
// are the library's own.
//
// The filters cover the native ABI and the 32-bit ABIs beside it, where the
// architecture has any (kArch in common.h).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c_library.h"
#include "common.h"
#include "modes.h"
#include "proc.h"
#include "supervisor.h"
#include "top_pad.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: launcher [--record FILE] [--no-argv] [--argv0 NAME] "
               "[--path] [--own-env] [--allow-reexec] MODE PROGRAM "
               "[ARG...]\nmodes:%s\n",
               mode_names().c_str());
  std::exit(kLauncherFailed);
}

// A message of one byte that carries one descriptor (SCM_RIGHTS).
struct FdMessage {
  char data = 0;
  iovec iov = {&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};

  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage &) = delete;
};

// Passes fd over a unix socket.
void send_fd(int sock, int fd) {
  FdMessage m;
  cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  if (sendmsg(sock, &m.msg, 0) != 1) die("sendmsg");
}

// The descriptor, or -1 where the forked launcher ended without sending one
// (it has said why).
int receive_fd(int sock) {
  FdMessage m;
  const ssize_t got = recvmsg(sock, &m.msg, 0);
  if (got == 0) return -1;
  if (got != 1) die("recvmsg", errno);
  cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
  if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS) die("recvmsg", EBADMSG);
  int fd;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

// In the forked launcher: load the filter, hand a supervised mode's
// notification descriptor to the parent, and exec the program.
[[noreturn]] void start_program(const Mode &mode, int sock, const char *path,
                                char **argv) {
  // The program starts with descriptors 0, 1 and 2 alone: whatever else
  // the launcher's caller left open (a test runner's log) closes at the exec.
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != dirfd(fds)) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(fds);
  }
  if (needs_filter(mode)) {
    scmp_filter_ctx ctx = filter(mode);
    cannot_filter("seccomp_load", seccomp_load(ctx));
    if (mode.supervised) {
      int fd = seccomp_notify_fd(ctx);
      if (fd < 0) die("seccomp_notify_fd", -fd);
      send_fd(sock, fd);
      close(fd);
    }
    seccomp_release(ctx);
  }
  close(sock);
  // execveat, not execve: the no-exec modes deny execve to the program.
  syscall(SYS_execveat, AT_FDCWD, path, argv, environ, 0);
  // An emulator without execveat (qemu-user 7.2) runs only the plain mode.
  if (errno == ENOSYS) execve(path, argv, environ);
  die(path);
}

// Where the launcher was started with descriptor 0, 1 or 2 closed, holds it
// on /dev/null, closed at the program's exec, so that none of the
// launcher's own descriptors (its socket, the notification descriptor)
// takes its place and the program starts with it closed, as given.
// libseccomp also takes a notification descriptor 0 for none.
void hold_closed_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != fd) die("/dev/null");
  }
}

// The file that a shell starts for a bare name: the first of PATH's
// directories (an empty one is the working directory) that holds an
// executable of that name; the name itself where none does, which the exec
// then fails.
std::string search_path(const char *name) {
  const char *path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0;;) {
    const size_t end = dirs.find(':', at);
    const std::string dir = dirs.substr(at, end - at);
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    if (end == std::string::npos) return name;
    at = end + 1;
  }
}

// Whether process pid is stopped (its stat line's state T or t).
bool stopped(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const std::string fields = stat_fields(path);
  return fields.starts_with("T ") || fields.starts_with("t ");
}

// Kills and reaps what the program left behind. In a filtered mode the
// launcher is a child subreaper, so the program's orphans are its children
// (in the plain mode it has none): a child orphaned
// before its PTRACE_TRACEME would otherwise be traced by init, stop at its
// exec for good and keep the test's pipes open. An orphan still running is
// given up to a second to end on its own first (a child whose refused
// trace it is still reporting); a stopped one is killed at once.
void end_leftovers() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", getpid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    FILE *children = std::fopen(path, "r");
    if (!children) return;
    int found = 0;
    for (pid_t pid; std::fscanf(children, "%d", &pid) == 1; ++found) {
      if (!stopped(pid) && std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, nullptr, __WALL | WNOHANG) == 0) poll(nullptr, 0, 5);
        continue;
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, __WALL);
    }
    std::fclose(children);
    if (found == 0) return;
  }
}

// Supervises a supervised mode's program, whose notification descriptor
// comes over sock, or waits for it; returns its wait status.
int wait_for(const Mode &mode, pid_t program, int sock, std::string *record,
             bool allow_reexec) {
  int status;
  const int fd = mode.supervised ? receive_fd(sock) : -1;
  if (fd >= 0) {
    status = supervise(mode, program, fd, record, allow_reexec);
    close(fd);
  } else if (waitpid(program, &status, 0) < 0) {
    die("waitpid");
  }
  return status;
}

void write_record(const char *path, const std::string &record) {
  FILE *file = std::fopen(path, "w");
  if (!file || std::fputs(record.c_str(), file) == EOF ||
      std::fclose(file) != 0) {
    die(path);
  }
}

// The command line: the launcher's options, its mode and the program with
// its arguments.
struct Options {
  const char *record_path = nullptr;
  char *argv0 = nullptr;
  bool no_argv = false;
  bool search = false;
  bool own_env = false;       // the environment as it came, without top_pad.h's
  bool allow_reexec = false;  // a re-exec at start-up, as a runtime's
  const Mode *mode = nullptr;
  char **program = nullptr;  // PROGRAM [ARG...], as the launcher got them
};

// Reads the command line, or ends with the usage where it is not one.
Options parse_options(int argc, char **argv) {
  Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      options.record_path = argv[++i];
    } else if (std::strcmp(argv[i], "--argv0") == 0 && i + 1 < argc) {
      options.argv0 = argv[++i];
    } else if (std::strcmp(argv[i], "--no-argv") == 0) {
      options.no_argv = true;
    } else if (std::strcmp(argv[i], "--path") == 0) {
      options.search = true;
    } else if (std::strcmp(argv[i], "--own-env") == 0) {
      options.own_env = true;
    } else if (std::strcmp(argv[i], "--allow-reexec") == 0) {
      options.allow_reexec = true;
    } else if (std::strcmp(argv[i], "--libc") == 0 && i + 1 < argc) {
      choose_c_library(argv[++i]);
    } else {
      usage();
    }
  }
  if (argc - i < 2) usage();
  options.mode = find_mode(argv[i]);
  if (!options.mode) usage();
  options.program = argv + i + 1;
  return options;
}

}  // namespace

int main(int argc, char **argv) {
  hold_closed_streams();
  const Options options = parse_options(argc, argv);
  const Mode *mode = options.mode;
  const std::string found =
      options.search ? search_path(options.program[0]) : options.program[0];
  const char *path = found.c_str();
  char *empty[] = {nullptr};
  char **program_argv = options.no_argv ? empty : options.program;
  if (options.argv0 && !options.no_argv) program_argv[0] = options.argv0;

  // A filtered program's orphans are collected here (end_leftovers). The
  // plain mode leaves them to end on their own where they would without
  // the launcher, so that whoever runs it sees how they end. A kernel that
  // makes only a sandbox's init a subreaper (gVisor) still runs a mode
  // whose filter only fails calls: its program gets a process group of
  // its own, which end_leftovers kills. A supervised mode records its
  // orphans' ends, and needs them: where its filter cannot be made at all,
  // that is said first (filter() exits saying why).
  const bool subreaper =
      !needs_filter(*mode) || prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!subreaper && mode->supervised) {
    seccomp_release(filter(*mode));
    die("prctl(PR_SET_CHILD_SUBREAPER)");
  }
  // In every mode, so that the program cannot tell the modes apart by its
  // environment (the suite gives its other runs the same, top_pad.h); left
  // as it came for a run started as a user's shell starts it.
  if (!options.own_env) no_top_pad();
  int socks[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
    die("socketpair");
  }
  const pid_t launcher = getpid();
  pid_t program = fork();
  if (program < 0) die("fork");
  if (program == 0) {
    // The program ends with the launcher, however that ends (before the
    // filter, so that no call of the program's is this).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher) _exit(128 + SIGKILL);
    if (!subreaper) setpgid(0, 0);
    close(socks[0]);
    start_program(*mode, socks[1], path, program_argv);
  }
  close(socks[1]);

  std::string record;
  const int status =
      wait_for(*mode, program, socks[0], &record, options.allow_reexec);
  close(socks[0]);
  if (!subreaper) kill(-program, SIGKILL);
  end_leftovers();
  if (options.record_path) write_record(options.record_path, record);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
