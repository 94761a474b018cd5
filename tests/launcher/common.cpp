// How the launcher fails, and how the record writes numbers and lines.

#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // What the levels below 6 lack that some mode needs (libseccomp's
  // seccomp_api_get(3)).
  const char *lacks = level < 3   ? "no SECCOMP_RET_KILL_PROCESS, no user "
                                    "notification of system calls"
                      : level < 5 ? "no user notification of system calls"
                                  : "no SECCOMP_FILTER_FLAG_TSYNC_ESRCH";
  std::fprintf(stderr,
               "launcher: %s: %s (libseccomp finds seccomp API level %u "
               "here, too low for this mode's filter: %s)\n",
               what, std::strerror(-rc), level, lacks);
  std::exit(kLauncherFailed);
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx",
                static_cast<unsigned long long>(value));
  return text;
}

void add_line(std::string *record, const std::string &line) {
  if (!line.empty()) *record += line + "\n";
}
