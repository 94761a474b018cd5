#include "symbols.h"

#include <elf.h>

#include <fstream>

#include "elf_file.h"

Symbol symbol_in(const std::string &program, const std::string &name) {
  bool no_table;
  const std::optional<unsigned char> info =
      symbol_info(ElfImage(program), name, &no_table);
  if (no_table) return Symbol::no_table;
  return info && ELF32_ST_TYPE(*info) == STT_OBJECT ? Symbol::object
                                                    : Symbol::missing;
}

bool counts_coverage(const std::string &program) {
  return counts_coverage(ElfImage(program));
}

unsigned elf_machine(const std::string &program) {
  unsigned char ident[EI_NIDENT + 4] = {};
  std::ifstream(program, std::ios::binary)
      .read(reinterpret_cast<char *>(ident), sizeof ident);
  const unsigned char *m = ident + EI_NIDENT + 2;  // e_machine
  return ident[EI_DATA] == ELFDATA2MSB ? m[0] << 8 | m[1] : m[1] << 8 | m[0];
}
