// Reads an ELF file's fields in its own byte order; shared by the behaviour
// suite (the program's symbol table) and the launcher (the libraries a
// program needs).
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

struct ElfImage {
  std::string bytes;

  // The whole file in one read: a sanitizer runtime's library is megabytes.
  explicit ElfImage(const std::string &path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = file.tellg();
    if (size <= 0) return;
    bytes.resize(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(bytes.data(), size)) bytes.clear();
  }
  bool is_elf() const {
    return bytes.size() >= EI_NIDENT && bytes.compare(0, 4, ELFMAG) == 0;
  }
  bool is_64() const { return bytes[EI_CLASS] == ELFCLASS64; }
  // A field as read from the file, in the host's byte order.
  template <typename T>
  T get(T value) const {
    if ((bytes[EI_DATA] == ELFDATA2MSB) !=
        (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)) {
      auto *raw = reinterpret_cast<unsigned char *>(&value);
      std::reverse(raw, raw + sizeof value);
    }
    return value;
  }
  // Copies the structure at `offset` (false when the file is too short).
  template <typename T>
  bool at(uint64_t offset, T *into) const {
    if (offset + sizeof *into > bytes.size()) return false;
    std::memcpy(into, bytes.data() + offset, sizeof *into);
    return true;
  }
  // The NUL-terminated string at `offset` ("" past the end).
  std::string string_at(uint64_t offset) const {
    return offset < bytes.size() ? bytes.c_str() + offset : "";
  }
};
