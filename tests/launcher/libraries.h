// The libraries a program needs, by the names in its ELF file and theirs,
// and the files the dynamic loader opens for them.
#pragma once

#include <set>
#include <string>

struct Libraries {
  std::set<std::string> needed;  // libraries the loader may open
  std::set<std::string> loaded;  // the files those names led to

  // Adds the libraries that the ELF file at path needs to `needed`.
  void add_needed(const std::string &path);
  // Whether one of `needed` is a sanitizer runtime.
  bool sanitized() const;
  // Whether the loader opens path at start-up: its cache, its preload list,
  // or one of `needed`, whose own libraries are then added.
  bool loader_opens(const std::string &path);
};
