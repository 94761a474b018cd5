// The libraries a program needs, by the names in its ELF file and theirs,
// and the files the dynamic loader opens for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A range of addresses, [begin, end).
struct Span {
  uint64_t begin, end;
};

struct Libraries {
  std::set<std::string> needed;  // libraries the loader may open
  std::set<std::string> loaded;  // the files those names led to
  std::set<std::string> read;    // the paths of those, each read once

  // Adds the libraries that the ELF file at path needs to `needed`.
  void add_needed(const std::string &path);
  // Whether one of `needed` is a sanitizer runtime.
  bool sanitized() const;
  // Where a sanitizer runtime's code is mapped in process pid: the
  // executable mappings of its library (none before the loader maps it).
  static std::vector<Span> runtime_code(pid_t pid);
  // Where the C library's code is mapped in process pid: the executable
  // mappings of its files (c_library.h), and the vDSO through which it makes
  // its system calls on i386 (none before the loader maps the library).
  static std::vector<Span> library_code(pid_t pid);
  // Whether the loader opens path at start-up: a file of its own (its
  // cache, its preload list), or one of `needed`, whose own libraries are then
  // added.
  bool loader_opens(const std::string &path);
};
