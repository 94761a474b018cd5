// What every part of the launcher shares: how it fails, how it reads and
// writes a caller's memory, and how it reads /proc.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "launcher.h"

void die(const char *what, int err) {
  std::fprintf(stderr, "launcher: %s: %s\n", what, std::strerror(err));
  std::exit(kLauncherFailed);
}

void check(int rc, const char *what) {
  if (rc < 0) die(what, -rc);
}

// libseccomp answers a kernel whose seccomp it finds wanting (seccomp()
// refused by a filter around the launcher, an emulator without it) by
// refusing filters and actions it cannot load: say so, with the API level.
void cannot_filter(const char *what, int rc) {
  if (rc >= 0) return;
  const unsigned level = seccomp_api_get();
  if (level >= 6) die(what, -rc);
  std::fprintf(stderr,
               "launcher: %s: %s (libseccomp finds seccomp API level %u "
               "here, too low for this mode's filter)\n",
               what, std::strerror(-rc), level);
  std::exit(kLauncherFailed);
}

bool compat_caller(const seccomp_notif &req) {
  return kArch.compat && req.data.arch == kArch.compat;
}

bool word32_caller(const seccomp_notif &req) {
  return compat_caller(req) || sizeof(long) == 4;
}

namespace {

bool remote_io(const seccomp_notif &req, void *local, size_t size,
               uint64_t address, bool write) {
  iovec here = {local, size};
  iovec there = {reinterpret_cast<void *>(address), size};
  pid_t pid = static_cast<pid_t>(req.pid);
  ssize_t done = write ? process_vm_writev(pid, &here, 1, &there, 1, 0)
                       : process_vm_readv(pid, &here, 1, &there, 1, 0);
  return done == static_cast<ssize_t>(size);
}

}  // namespace

bool remote_read(const seccomp_notif &req, void *local, size_t size,
                 uint64_t address) {
  return remote_io(req, local, size, address, false);
}

bool remote_write(const seccomp_notif &req, const void *local, size_t size,
                  uint64_t address) {
  return remote_io(req, const_cast<void *>(local), size, address, true);
}

bool remote_pointer(const seccomp_notif &req, uint64_t address,
                    uint64_t *pointer) {
  if (word32_caller(req)) {
    uint32_t word;
    if (!remote_read(req, &word, sizeof word, address)) return false;
    *pointer = word;
    return true;
  }
  return remote_read(req, pointer, sizeof *pointer, address);
}

// Read a piece at a time, so that no piece crosses into an unmapped page.
std::string remote_string(const seccomp_notif &req, uint64_t address) {
  std::string text;
  constexpr uint64_t kPage = 4096;
  while (text.size() < 4096) {
    char piece[256];
    size_t size = std::min<uint64_t>(sizeof piece, kPage - address % kPage);
    if (!remote_read(req, piece, size, address)) return text + "?";
    size_t length = strnlen(piece, size);
    text.append(piece, length);
    if (length < size) return text;
    address += size;
  }
  return text;
}

std::vector<std::string> remote_vector(const seccomp_notif &req,
                                       uint64_t address) {
  std::vector<std::string> strings;
  const unsigned size = word32_caller(req) ? 4 : 8;
  for (uint64_t at = address, p = 0; address && strings.size() < 1024;
       at += size) {
    if (!remote_pointer(req, at, &p) || p == 0) break;
    strings.push_back(remote_string(req, p));
  }
  return strings;
}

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
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}
