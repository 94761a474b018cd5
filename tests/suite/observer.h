// The observer of the runs that no launcher watches: it runs a command and
// reports every file that the command's processes create, write, remove,
// rename or change the attributes of, on every file system of the machine.
//
// The command runs in a pid namespace and a mount namespace of its own,
// under a first process (pid 1 there) that reads the kernel's file-access
// notifications (fanotify) of every file system it can mark, as a whole
// (FAN_MARK_FILESYSTEM): writes (a file opened for writing and closed, or
// modified), and, where the file system reports names (FAN_REPORT_DFID_NAME),
// names made, removed and moved and attributes changed. fanotify reports pid
// 0 for a process outside its reader's pid namespace, so the events of every
// other process of the machine are told apart from the command's by that
// alone. The namespace gets a /proc of its own, so that a tool that reads
// /proc by pid (a debugger) finds its processes. Nothing is asked of the
// command's system calls: the notifications are queued as they happen, and
// read once the command has ended (and meanwhile, so that the queue never
// fills).
//
// It also reports how each process of the namespace ended, whoever waited
// for it: the kernel's process accounting, turned on for that namespace
// alone, writes a record at every process's end into a file on a tmpfs of
// the first process's own, which no process of the command can reach.
//
// Needs root (CAP_SYS_ADMIN, CAP_SYS_PACCT) and a kernel that lets it make
// the namespaces and account for processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/acct.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace observer {

// The observer's own exit status where it could not be made: no verdict on
// the command.
constexpr int kFailed = 125;

// The report's lines: "changed: WHAT", one a change; "unseen: MOUNT (TYPE,
// device MAJOR:MINOR)", one a file system that reports writes but no names;
// "ended: PID PPID FORKED exits|killed N COMM", one a process of the
// namespace that ended (its pid and its parent's at its end, as the
// namespace numbers them, 0 for one outside; FORKED 1 where it never
// executed a file; COMM its command name); "running: N" where N processes
// still ran when the observer gave up waiting; or one "observer: ERROR"
// where the observer could not be made.
constexpr char kChanged[] = "changed: ";
constexpr char kUnseen[] = "unseen: ";
constexpr char kEnded[] = "ended: ";
constexpr char kRunning[] = "running: ";
constexpr char kCannot[] = "observer: ";

// File systems that hold no files of their own to change.
inline bool pseudo(const std::string &type) {
  for (const char *name :
       {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs",
        "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl",
        "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "nsfs",
        "rpc_pipefs"}) {
    if (type == name) return true;
  }
  return false;
}

// A path of /proc/self/mountinfo, whose spaces and the like are octal.
inline std::string unescaped(const std::string &text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      path += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

// A mount: where, its file system's type and its device (MAJOR:MINOR).
struct Mount {
  std::string point, type, device;
};

inline std::vector<Mount> mounts() {
  std::vector<Mount> found;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    found.push_back({unescaped(point), type, device});
  }
  return found;
}

inline std::string error_text(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// A fanotify group, waited for up to 60 s where every group that this user
// may have is taken (EMFILE: fs.fanotify.max_user_groups, 128, each observer
// two): builds and runs side by side share them.
inline int fanotify_group(unsigned flags, unsigned event_flags) {
  const timespec pause = {0, 50'000'000};
  for (int tries = 0;; ++tries) {
    const int fd = fanotify_init(flags, event_flags);
    if (fd >= 0 || errno != EMFILE || tries == 1200) return fd;
    nanosleep(&pause, nullptr);
  }
}

// What the observer marks on each file system: with names (directory and
// name reported, no descriptor opened per event) where the file system
// reports them, else writes alone (the file opened for each event).
constexpr uint64_t kNameEvents = FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CREATE |
                                 FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                 FAN_ATTRIB | FAN_ONDIR;
constexpr uint64_t kWriteEvents = FAN_MODIFY | FAN_CLOSE_WRITE;

class Watch {
 public:
  // Marks every file system; empty where it could, else why not.
  std::string start() {
    names_ = fanotify_group(
        FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
        O_RDONLY | O_CLOEXEC);
    writes_ = fanotify_group(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (writes_ < 0) return error_text("fanotify_init");
    root_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto all = mounts();
    // In a chroot the root is no mount point, and its file system is not
    // listed: marked all the same.
    if (std::none_of(all.begin(), all.end(),
                     [](const Mount &m) { return m.point == "/"; })) {
      all.push_back({"/", "root", "?"});
    }
    for (const auto &[point, type, device] : all) {
      if (pseudo(type) || mark_names(point)) continue;
      if (fanotify_mark(writes_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                        kWriteEvents, AT_FDCWD, point.c_str()) == 0) {
        unseen_.insert(point + " (" + type + ", device " + device + ")");
      } else if (errno != ENOENT && errno != EACCES) {
        // (A mount point hidden under a later mount is no way in.)
        return error_text("fanotify_mark " + point + " (" + type + ")");
      }
    }
    // The writes made through this mount namespace's mounts, the machine's
    // own, are left out in the kernel: the command runs in a namespace of
    // copies. (Names made and removed carry no mount, and come all.)
    for (const auto &[point, type, device] : all) {
      if (pseudo(type)) continue;
      for (int group : {names_, writes_}) {
        if (group >= 0) {
          fanotify_mark(group,
                        FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_IGNORED_MASK |
                            FAN_MARK_IGNORED_SURV_MODIFY,
                        kWriteEvents, AT_FDCWD, point.c_str());
        }
      }
    }
    // The command's own stdout and stderr, where they are files.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        outputs_.push_back(path_of(fd));
      }
    }
    return "";
  }

  // Closes the observer's descriptors in a process that does not read.
  void leave() {
    for (int fd : {names_, writes_, root_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads what is queued.
  void read() {
    read_writes();
    read_names();
  }

  // The report: what changed, then the file systems that report no names.
  std::string report() const {
    std::string text;
    for (const auto &[path, changes] : changed_) {
      // A name made and then removed leaves nothing behind, however its
      // file, still open, is written to after (TSan's runtime does so at its
      // start). Whether it still exists tells nothing: a run in another
      // namespace may have made the same name.
      const auto is = [](const std::string &change, const char *what) {
        return change.rfind(what, 0) == 0;
      };
      auto last = changes.end();
      while (last != changes.begin() && is(*(last - 1), "written")) --last;
      if (is(changes.front(), "created") && last != changes.begin() &&
          is(*(last - 1), "removed")) {
        continue;
      }
      // Each kind of change once, in the order it first came.
      std::vector<std::string> shown;
      for (const std::string &change : changes) {
        if (std::find(shown.begin(), shown.end(), change) != shown.end()) {
          continue;
        }
        shown.push_back(change);
        text += kChanged + path + " " + change + "\n";
      }
    }
    if (overflowed_) {
      text += std::string(kChanged) +
              "(the notification queue overflowed: changes may be missing)\n";
    }
    for (const std::string &mount : unseen_) text += kUnseen + mount + "\n";
    return text;
  }

 private:
  bool mark_names(const std::string &point) {
    if (names_ < 0 ||
        fanotify_mark(names_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kNameEvents,
                      AT_FDCWD, point.c_str()) != 0) {
      return false;
    }
    // Where the file system is mounted, to open the directories that the
    // events name by their handles. No descriptor is kept: one would hold
    // the mount busy for as long as the run lives.
    struct statfs st;
    if (statfs(point.c_str(), &st) == 0)
      filesystems_.emplace_back(st.f_fsid, point);
    return true;
  }

  // Who made a change: its command name, as the namespace's /proc has it
  // while the process lives.
  static std::string who(int pid) {
    std::string comm;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
    return comm.empty() ? "a process that has ended" : comm;
  }

  // A path as the kernel names it from the namespace the marks were made
  // in, seen from this process's root: inside a chroot the kernel names a
  // file there by its whole path from the machine's root.
  std::string from_root(const std::string &path) const {
    const std::string root = root_ >= 0 ? path_of(root_) : "/";
    if (root == "/" || path.rfind(root + "/", 0) != 0) return path;
    return path.substr(root.size());
  }

  static std::string path_of(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
  }

  // A change of the command's processes (pid 0 is one outside the
  // namespace, 1 the observer itself) to other than its own stdout or
  // stderr.
  void note(int pid, const std::string &path, const char *what) {
    if (pid <= 1 ||
        std::find(outputs_.begin(), outputs_.end(), path) != outputs_.end()) {
      return;
    }
    std::vector<std::string> &changes = changed_[path];
    const std::string change = std::string(what) + " by " + who(pid);
    if (changes.empty() || changes.back() != change) changes.push_back(change);
  }

  // Writes alone: regular files only (a terminal, a pipe or /dev/null is
  // no file's change).
  void read_writes() {
    alignas(fanotify_event_metadata) char buf[16384];
    for (ssize_t n; (n = ::read(writes_, buf, sizeof buf)) > 0;) {
      auto *event = reinterpret_cast<fanotify_event_metadata *>(buf);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->mask & FAN_Q_OVERFLOW) overflowed_ = true;
        if (event->fd < 0) continue;
        struct stat st;
        if (event->pid > 1 && fstat(event->fd, &st) == 0 &&
            S_ISREG(st.st_mode)) {
          note(event->pid, from_root(path_of(event->fd)), "written");
        }
        close(event->fd);
      }
    }
  }

  void read_names() {
    if (names_ < 0) return;
    alignas(fanotify_event_metadata) char buf[16384];
    for (ssize_t n; (n = ::read(names_, buf, sizeof buf)) > 0;) {
      auto *event = reinterpret_cast<fanotify_event_metadata *>(buf);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->mask & FAN_Q_OVERFLOW) overflowed_ = true;
        if (event->pid <= 1 || event->event_len <= event->metadata_len) {
          continue;
        }
        auto *info = reinterpret_cast<fanotify_event_info_fid *>(
            reinterpret_cast<char *>(event) + event->metadata_len);
        if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
        auto *handle = reinterpret_cast<file_handle *>(info->handle);
        const std::string name =
            reinterpret_cast<const char *>(handle->f_handle) +
            handle->handle_bytes;
        const std::string dir = directory(info->fsid, handle);
        const bool is_dir = event->mask & FAN_ONDIR;
        const std::string path =
            from_root(name.empty() || name == "." ? dir : dir + "/" + name);
        // One event may stand for several of the same name, merged in the
        // queue: their order here is that of a file's life.
        if (event->mask & FAN_CREATE) note(event->pid, path, "created");
        if (event->mask & FAN_MOVED_TO) note(event->pid, path, "moved here");
        // A file written, not a directory's listing that changed with it.
        if (event->mask & (FAN_MODIFY | FAN_CLOSE_WRITE) && !is_dir &&
            !name.empty() && name != ".") {
          if (regular(path)) note(event->pid, path, "written");
        }
        if (event->mask & FAN_ATTRIB) {
          note(event->pid, path, "attributes changed");
        }
        if (event->mask & FAN_MOVED_FROM) note(event->pid, path, "moved away");
        if (event->mask & FAN_DELETE) note(event->pid, path, "removed");
      }
    }
  }

  // Whether a path written to is a regular file, or is gone (a device, a
  // terminal or a pipe is no file's change).
  static bool regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  }

  // The path of the directory that a handle names, through a mount of its
  // file system that shows it at its own path: the root's first, then the
  // others (a bind mount of a subtree of the same disk shows only part of
  // it). Each mount is opened for the moment it takes. Where no mount
  // shows it at its path (a directory since removed), the first path.
  std::string directory(const __kernel_fsid_t &fsid, file_handle *handle) {
    std::string why = "(a directory on a file system not marked)", first;
    std::vector<std::string> points;
    for (const auto &[id, point] : filesystems_) {
      if (std::memcmp(&id, &fsid, sizeof fsid) != 0) continue;
      points.insert(point == "/" ? points.begin() : points.end(), point);
    }
    for (const std::string &point : points) {
      // (open_by_handle_at takes no O_PATH descriptor of the mount.)
      const int mount =
          open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      const int dir =
          mount < 0 ? -1 : open_by_handle_at(mount, handle, O_PATH | O_CLOEXEC);
      if (mount >= 0) close(mount);
      if (dir < 0) {
        why = "(a directory: " + error_text("open_by_handle_at") + ")";
        continue;
      }
      const std::string path = path_of(dir);
      struct stat at_path, opened;
      const bool same =
          fstat(dir, &opened) == 0 && stat(path.c_str(), &at_path) == 0 &&
          at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
      close(dir);
      if (same) return path == "/" ? "" : path;
      if (first.empty()) first = path;
    }
    if (!first.empty()) return first == "/" ? "" : first;
    return why;
  }

  std::vector<std::pair<fsid_t, std::string>> filesystems_;
  int writes_ = -1;
  int names_ = -1;
  int root_ = -1;  // this process's root, whose path the kernel may name
  std::vector<std::string> outputs_;
  // Each path's changes, in the order they came.
  std::map<std::string, std::vector<std::string>> changed_;
  std::set<std::string> unseen_;
  bool overflowed_ = false;
};

// The exit status that stands for a wait status, as a shell gives it.
inline int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Turns on process accounting for this pid namespace into a file on a
// tmpfs mounted over /proc for the moment it takes and detached again, so
// that only the descriptor returned, and the kernel, reach it; or returns
// -1, with why in *why. (A file system of the machine would fill up for
// other processes, stop the records below 2% free, and show the writes to
// the marks.)
inline int account_processes(std::string *why) {
  if (mount("accounting", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "size=16m,mode=0700") != 0) {
    *why = error_text("mounting a tmpfs for the accounting");
    return -1;
  }
  const char *const file = "/proc/ends";
  const int fd = open(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = error_text("making the accounting file");
  } else if (acct(file) != 0) {
    *why = error_text("acct");
  }
  umount2("/proc", MNT_DETACH);
  if (!why->empty() && fd >= 0) close(fd);
  return why->empty() ? fd : -1;
}

// The accounting file's records as report lines, all written by now: the
// kernel writes each as its process ends, before any wait sees the end.
inline std::string ends(int accounting) {
  std::string text;
  acct_v3 record;
  for (off_t at = 0; pread(accounting, &record, sizeof record, at) ==
                     static_cast<ssize_t>(sizeof record);
       at += sizeof record) {
    // Version 3 alone has the pids (0x80 marks the byte order).
    if (const int version = record.ac_version & 0x7f; version != 3) {
      return kCannot + std::string("process accounting writes version ") +
             std::to_string(version) + " records here, which lack the pids\n";
    }
    const unsigned status = record.ac_exitcode;
    const std::string end =
        WIFSIGNALED(status) ? "killed " + std::to_string(WTERMSIG(status))
                            : "exits " + std::to_string(WEXITSTATUS(status));
    const std::string comm(record.ac_comm,
                           strnlen(record.ac_comm, sizeof record.ac_comm));
    text += kEnded + std::to_string(record.ac_pid) + " " +
            std::to_string(record.ac_ppid) + " " +
            (record.ac_flag & AFORK ? "1" : "0") + " " + end + " " + comm +
            "\n";
  }
  return text;
}

// Writes why the observer cannot be made to the report, and ends with
// kFailed.
[[noreturn]] inline void cannot(int report, const std::string &why) {
  const std::string line = kCannot + why + "\n";
  (void)!write(report, line.data(), line.size());
  _exit(kFailed);
}

// In the namespaces' first process: a /proc of their own, and the
// accounting, whose descriptor it returns.
inline int make_namespace_proc(int report) {
  // /proc's own propagation made private first, so that the new proc
  // stays in this namespace.
  if (mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    cannot(report, error_text("making /proc private"));
  }
  std::string why;
  const int accounting = account_processes(&why);
  if (accounting < 0) cannot(report, why);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    cannot(report, error_text("mounting /proc"));
  }
  return accounting;
}

// Forks the command, which the report's descriptor does not reach.
inline pid_t fork_command(char **argv, int report) {
  const pid_t command = fork();
  if (command < 0) cannot(report, error_text("fork"));
  if (command == 0) {
    close(report);
    execvp(argv[0], argv);
    const std::string why = std::string("cannot start ") + argv[0] + ": " +
                            std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, why.data(), why.size());
    _exit(126);
  }
  return command;
}

// Reads the marks' queue until the command and every process it left have
// ended, or 2 s after the command has ended; puts the command's wait status
// in *status and returns the last waitpid's answer: 0 where processes still
// ran.
inline pid_t wait_for_all(pid_t command, Watch &watch, int *status) {
#ifdef SYS_pidfd_open
  const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
#else
  const int ended_fd = -1;
#endif
  bool ended = false;
  pid_t pid = 0;
  auto grace = std::chrono::steady_clock::time_point::max();
  for (;;) {
    // The queue is read every 50 ms, not at each event: the events of the
    // whole machine arrive there.
    pollfd fds[] = {{ended ? -1 : ended_fd, POLLIN, 0}};
    poll(fds, 1, ended || ended_fd < 0 ? 10 : 50);
    watch.read();
    int st;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
      if (pid == command) {
        *status = st;
        ended = true;
        grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      }
    }
    if (ended && (pid < 0 || std::chrono::steady_clock::now() > grace)) break;
  }
  return pid;
}

// In the namespaces' first process: a /proc of their own, the accounting,
// the marks, then the command, and the report once it and every process it
// left have ended (those still running 2 s after it are not waited for, and
// counted).
[[noreturn]] inline void first_process(char **argv, int report, Watch &watch,
                                       int done) {
  const int accounting = make_namespace_proc(report);
  const pid_t command = fork_command(argv, report);
  int status = 0;
  const pid_t pid = wait_for_all(command, watch, &status);
  // The command's outputs reach their end now, and the status goes to the
  // parent before this process ends: the kernel takes its time to tear
  // down the notification groups and the namespaces, and nobody waits.
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  watch.read();
  std::string text = watch.report() + ends(accounting);
  if (pid == 0) {
    std::ifstream children("/proc/self/task/1/children");
    int running = 0;
    for (pid_t child; children >> child;) ++running;
    text += kRunning + std::to_string(running) + "\n";
  }
  (void)!write(report, text.data(), text.size());
  const int code = exit_status(status);
  (void)!write(done, &code, sizeof code);
  _exit(code);
}

// Runs argv under the observer, which writes its report to the descriptor
// `report` (above stderr), and exits with the command's status (128 + N for a
// signal N), or with kFailed where the observer cannot be made, the report
// saying why.
[[noreturn]] inline void exec_observed(char **argv, int report) {
  // A standard descriptor left closed is taken by /dev/null until the
  // command's exec closes it again, so that none of the observer's own
  // lands there.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  // Marked from this namespace, whose mounts are the machine's.
  Watch watch;
  if (std::string why = watch.start(); !why.empty()) cannot(report, why);
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    cannot(report, error_text("unshare(CLONE_NEWPID | CLONE_NEWNS)"));
  }
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) cannot(report, error_text("pipe2"));
  const pid_t first = fork();
  if (first == 0) {
    // The namespace's first process, whose end ends every process in it,
    // ends with this one. (Its parent is outside the namespace, where
    // getppid() cannot tell whether it still lives.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(done[0]);
    first_process(argv, report, watch, done[1]);
  }
  close(report);
  close(done[1]);
  watch.leave();
  int code = kFailed, status = 0;
  if (read(done[0], &code, sizeof code) == sizeof code) _exit(code);
  if (first > 0 && waitpid(first, &status, 0) == first) {
    code = exit_status(status);
  }
  _exit(code);
}

}  // namespace observer
