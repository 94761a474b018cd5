// Reads an ELF file's fields in its own byte order; shared by the behaviour
// suite (the program's symbol table) and the launcher (the libraries a
// program needs).
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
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

// The st_info (binding and type) of the symbol `name` in the file's symbol
// table (.symtab); nullopt where the table lacks it, and `no_table` set
// where the file has no such table (it is stripped).
template <typename Ehdr, typename Shdr, typename Sym>
std::optional<unsigned char> symbol_info(const ElfImage &elf,
                                         const std::string &name,
                                         bool *no_table) {
  *no_table = true;
  Ehdr eh;
  if (!elf.at(0, &eh)) return std::nullopt;
  auto section = [&](unsigned i, Shdr *sh) {
    return elf.at(elf.get(eh.e_shoff) + uint64_t{i} * elf.get(eh.e_shentsize),
                  sh);
  };
  for (unsigned i = 0; i < elf.get(eh.e_shnum); ++i) {
    Shdr table, strings;
    if (!section(i, &table) || elf.get(table.sh_type) != SHT_SYMTAB ||
        !section(elf.get(table.sh_link), &strings)) {
      continue;
    }
    *no_table = false;
    const uint64_t end = elf.get(table.sh_offset) + elf.get(table.sh_size);
    for (uint64_t off = elf.get(table.sh_offset); off + sizeof(Sym) <= end;
         off += sizeof(Sym)) {
      Sym sym;
      if (!elf.at(off, &sym)) break;
      if (elf.string_at(elf.get(strings.sh_offset) + elf.get(sym.st_name)) ==
          name) {
        return sym.st_info;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}
inline std::optional<unsigned char> symbol_info(const ElfImage &elf,
                                                const std::string &name,
                                                bool *no_table) {
  if (!elf.is_elf()) {
    *no_table = true;
    return std::nullopt;
  }
  return elf.is_64() ? symbol_info<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(elf, name,
                                                                      no_table)
                     : symbol_info<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(elf, name,
                                                                      no_table);
}

// Whether the executable counts its lines for gcov (built with --coverage):
// its counters are merged by gcov's run-time code linked into it.
inline bool counts_coverage(const ElfImage &elf) {
  bool no_table;
  return symbol_info(elf, "__gcov_merge_add", &no_table).has_value();
}
