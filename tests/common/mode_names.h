// The launcher's modes, by name: what the launcher accepts as its MODE
// argument, and what the suite's rows name. The launcher's table of modes
// holds exactly these; a row that names another does not compile.
#pragma once

#include <string_view>

inline constexpr std::string_view kModeNames[] = {
    "plain",
    "no-thread",
    "no-thread-eperm",
    "no-fork",
    "no-traceme",
    "no-exec",
    "no-exec-eacces",
    "no-wait",
    "no-clone",
    "observe",
    "main-read-succeeds",
    "reads-return-minus-one",
    "thread-read-eio",
    "thread-read-eperm",
    "thread-read-esrch",
    "main-read-eio",
    "main-read-eperm",
    "pause-interrupted",
    "hold-thread-read",
    "hold-thread-exit",
    "wait-never-returns",
    "join-times-out",
};

constexpr bool is_mode_name(std::string_view name) {
  for (std::string_view known : kModeNames) {
    if (known == name) return true;
  }
  return false;
}
