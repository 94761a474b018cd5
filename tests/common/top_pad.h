// Shared by the launcher and the behaviour suite, so that every run of the
// program, watched by the launcher or not, starts with the same environment.
#pragma once

#include <cstdlib>
#include <string>

// Has malloc grow its heaps by exactly what it needs (no 128 KiB pad), so
// that the program's own heap use makes calls of its own, which the
// launcher sees, instead of fitting in the room left by the C library's
// buffers: glibc.malloc.top_pad=0 after any tunables already set, once.
inline void no_top_pad() {
  const std::string pad = "glibc.malloc.top_pad=0";
  const char *set = std::getenv("GLIBC_TUNABLES");
  const std::string tunables = set ? set : "";
  if (tunables == pad ||
      (tunables.size() > pad.size() &&
       tunables.compare(tunables.size() - pad.size() - 1, std::string::npos,
                        ":" + pad) == 0)) {
    return;
  }
  setenv("GLIBC_TUNABLES",
         (tunables.empty() ? pad : tunables + ":" + pad).c_str(), 1);
}
