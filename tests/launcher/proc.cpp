// Reads /proc files and links.

#include "proc.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Turns /proc files, links and directories into strings, numbers and lists, reading afresh on each
// call and keeping nothing between calls. The field, stat and heap readers all parse the text that
// one whole-file read returns. A file that cannot be opened reads as empty text, which they pass
// on as an empty string, -1 or 0.
std::string proc_text(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "r");
  if (!file) return "";
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
    text.append(buf, n);
  }
  std::fclose(file);
  return text;
}

std::string proc_field_text(const std::string &path, const char *field) {
  std::istringstream lines(proc_text(path));
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(lines, line);) {
    // The name must start the line and the colon must follow it at once, so "Pid" matches neither
    // "PPid:" nor a longer name that begins with "Pid".
    if (line.compare(0, length, field) == 0 && line.size() > length &&
        line[length] == ':') {
      const size_t value = line.find_first_not_of(" \t", length + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

pid_t proc_field(const char *path, const char *field) {
  const std::string value = proc_field_text(path, field);
  return value.empty() ? -1 : static_cast<pid_t>(std::atoi(value.c_str()));
}

std::string stat_fields(const char *path) {
  const std::string line = proc_text(path);
  // The command's name may itself hold blanks and parentheses, so the last ")" ends it: "7 (a) b)
  // S 1" gives "S 1".
  const size_t after_name = line.rfind(')');
  if (after_name == std::string::npos || after_name + 2 > line.size())
    return "";
  return line.substr(after_name + 2);
}

pid_t status_field(pid_t tid, const char *field) {
  return proc_field(("/proc/" + std::to_string(tid) + "/status").c_str(),
                    field);
}

std::string proc_link(const std::string &path) {
  char target[4096];
  // readlink writes no terminating null, so its count alone gives the length.
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string exe_of(pid_t pid) {
  return proc_link("/proc/" + std::to_string(pid) + "/exe");
}

uint64_t heap_end(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream lines(proc_text(dir + "/maps"));
  for (std::string line; std::getline(lines, line);) {
    const size_t dash = line.find('-');
    if (dash != std::string::npos && line.size() > 6 &&
        line.compare(line.size() - 6, 6, "[heap]") == 0) {
      return std::strtoull(line.c_str() + dash + 1, nullptr, 16);
    }
  }
  // start_brk, the 47th field of the stat line (the 45th from the state).
  std::istringstream fields(stat_fields((dir + "/stat").c_str()));
  std::string field;
  // Each pass overwrites the field, so the last one read stays. With no stat text it stays empty
  // and the result is 0.
  for (int i = 0; i < 45 && fields >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::vector<std::string> task_dirs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> dirs;
  if (DIR *dir = opendir(tasks.c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') dirs.push_back(tasks + "/" + entry->d_name);
    }
    closedir(dir);
  }
  return dirs;
}
