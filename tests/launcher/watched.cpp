// Who made a call, and the state the program started with.

#include "watched.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "proc.h"

bool Watched::in_program(pid_t tid) const {
  return tid == program || (tid > 0 && status_field(tid, "Tgid") == program);
}

namespace {

bool is_child(const Watched &w, pid_t tid) {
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

// An exec keeps all of it (close-on-exec descriptors are not counted).
void Watched::note_start() {
  start = process_state(program);
  start_mask = std::strtoull(
      proc_field_text("/proc/" + std::to_string(program) + "/status", "SigBlk")
          .c_str(),
      nullptr, 16);
  start_fds.clear();
  for (const auto &[what, value] : start) {
    if (what != "descriptors") continue;
    std::istringstream fds(value);
    for (std::string fd; std::getline(fds, fd, ',');) {
      if (std::isdigit(static_cast<unsigned char>(fd[0]))) {
        start_fds.insert(std::atoi(fd.c_str()));
      }
    }
  }
}
