// The state a process runs a new program with, read from /proc while the
// process is held in a notified call.

#include "state.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "proc.h"

namespace {

std::string status_of(const std::string &dir, const char *field) {
  return proc_field_text(dir + "/status", field);
}

// Fields of the stat line, counted as proc(5) counts them.
std::string stat_field(const std::string &dir, unsigned index) {
  std::istringstream fields(stat_fields((dir + "/stat").c_str()));
  std::string field;
  for (unsigned i = 3; i <= index && fields >> field; ++i) {
  }
  return field;
}

// The descriptors that an exec keeps (those without close-on-exec), each
// with the file it is open on.
std::string kept_descriptors(const std::string &dir) {
  std::vector<int> fds;
  if (DIR *d = opendir((dir + "/fd").c_str())) {
    while (dirent *entry = readdir(d)) {
      if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  std::string kept;
  for (int fd : fds) {
    const std::string n = std::to_string(fd);
    const std::string flags = proc_field_text(dir + "/fdinfo/" + n, "flags");
    constexpr unsigned long kCloseOnExec = 02000000;
    if (std::strtoul(flags.c_str(), nullptr, 8) & kCloseOnExec) continue;
    kept += (kept.empty() ? "" : ",") + n + "=" + proc_link(dir + "/fd/" + n);
  }
  return kept.empty() ? "none" : kept;
}

// Words of a text, one blank between them.
std::string words(const std::string &text) {
  std::istringstream in(text);
  std::string joined;
  for (std::string word; in >> word;)
    joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Each resource limit ("limit Max open files") with its soft and hard
// values: the columns of /proc/PID/limits.
void add_limits(const std::string &dir, State *state) {
  std::istringstream lines(proc_text(dir + "/limits"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (line.size() < 26) continue;
    state->push_back(
        {"limit " + words(line.substr(0, 26)), words(line.substr(26, 42))});
  }
}

}  // namespace

State process_state(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  State state = {
      {"blocked", status_of(dir, "SigBlk")},
      {"ignored", status_of(dir, "SigIgn")},
      {"descriptors", kept_descriptors(dir)},
      {"cwd", proc_link(dir + "/cwd")},
      {"umask", status_of(dir, "Umask")},
      {"nice", stat_field(dir, 19)},
      {"pgrp", stat_field(dir, 5)},
      {"session", stat_field(dir, 6)},
      {"personality", words(proc_text(dir + "/personality"))},
      {"no_new_privs", status_of(dir, "NoNewPrivs")},
      {"cpus", status_of(dir, "Cpus_allowed_list")},
  };
  add_limits(dir, &state);
  return state;
}

std::string reexec_state_lines(const State &start, const State &reexec) {
  std::string lines;
  for (size_t i = 0; i < start.size() && i < reexec.size(); ++i) {
    const auto &[what, value] = reexec[i];
    if (value == start[i].second || what == "personality" ||
        (what == "limit Max stack size" &&
         start[i].second.rfind("unlimited", 0) == 0)) {
      continue;
    }
    lines += "state main " + what + " " + value +
             " (at start: " + start[i].second + ")\n";
  }
  return lines;
}

std::string state_lines(const State &program, const State &child) {
  std::string lines;
  for (size_t i = 0; i < program.size() && i < child.size(); ++i) {
    if (program[i].second != child[i].second) {
      lines += "state child " + child[i].first + " " + child[i].second +
               " (program: " + program[i].second + ")\n";
    }
  }
  return lines;
}
