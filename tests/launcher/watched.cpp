// Who made a call, and the state the program started with.

#include "watched.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "proc.h"

// Tells from /proc, and from ids remembered earlier, who made a call and which stream it writes
// to. note_start fills start_files, which stream compares with; note fills children, which
// is_child consults. So note must see a child while its parent is still the program.
bool Watched::in_program(pid_t tid) const {
  return tid == program || (tid > 0 && status_field(tid, "Tgid") == program);
}

namespace {

bool is_child(const Watched &w, pid_t tid) {
  // Remembered ids count first: an orphan's PPid no longer names the program.
  return tid > 0 && (tid == w.traced || w.children.count(tid) ||
                     status_field(tid, "PPid") == w.program);
}

}  // namespace

std::string Watched::who(pid_t tid) const {
  if (tid == program) return "main";
  if (tid > 0 && status_field(tid, "Tgid") == program) return "thread";
  if (is_child(*this, tid)) return "child";
  return std::to_string(tid);
}

void Watched::note(pid_t tid) {
  if (!in_program(tid) && is_child(*this, tid)) children.insert(tid);
}

bool Watched::child_before_exec(pid_t tid) const {
  return who(tid) == "child" && exe_of(tid) == exe;
}

std::string Watched::stream(pid_t tid, int fd) const {
  const std::string file =
      proc_link("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
  const auto started_on = [&](int n) {
    const auto it = start_files.find(n);
    return it == start_files.end() ? std::string() : it->second;
  };
  // Two empty names match too, so a descriptor closed since the start keeps its number.
  if ((fd == 1 || fd == 2) && file == started_on(fd)) return std::to_string(fd);
  // With both streams on one file, descriptor 5 there gives "2", though descriptor 1 gave "1"
  // above.
  for (int n : {2, 1}) {
    if (!file.empty() && file == started_on(n)) return std::to_string(n);
  }
  return std::to_string(fd) + "=" + (file.empty() ? "closed" : file);
}

bool Watched::child_starting() const {
  bool starting = false;
  // The kernel lists children under the thread that forked them.
  for (const std::string &task : task_dirs(program)) {
    std::istringstream children(proc_text(task + "/children"));
    // A child ended or past its exec no longer runs the program's file.
    for (pid_t pid; children >> pid;) starting = starting || exe_of(pid) == exe;
  }
  return starting;
}

// An exec keeps all of it (close-on-exec descriptors are not counted).
void Watched::note_start() {
  start = process_state(program);
  start_mask = std::strtoull(
      proc_field_text("/proc/" + std::to_string(program) + "/status", "SigBlk")
          .c_str(),
      nullptr, 16);
  start_fds.clear();
  start_files.clear();
  for (const auto &[what, value] : start) {
    if (what != "descriptors") continue;
    std::istringstream fds(value);
    for (std::string fd; std::getline(fds, fd, ',');) {
      if (std::isdigit(static_cast<unsigned char>(fd[0]))) {
        const int n = std::atoi(fd.c_str());
        start_fds.insert(n);
        // "1=/dev/null" stores "/dev/null" under 1; without '=', npos + 1 wraps to 0 and keeps the
        // whole item.
        start_files[n] = fd.substr(fd.find('=') + 1);
      }
    }
  }
  // Clears is_static, sanitized and coverage too; start_up sets them at the main thread's next
  // call.
  library = {};
}
