#include "symbols.h"

#include <elf.h>

#include <cstdint>
#include <fstream>

#include "../elf.h"

namespace {

template <typename Ehdr, typename Shdr, typename Sym>
Symbol find_symbol(const ElfImage &elf, const std::string &name) {
  Ehdr eh;
  if (!elf.at(0, &eh)) return Symbol::no_table;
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
    const uint64_t end = elf.get(table.sh_offset) + elf.get(table.sh_size);
    for (uint64_t off = elf.get(table.sh_offset); off + sizeof(Sym) <= end;
         off += sizeof(Sym)) {
      Sym sym;
      if (!elf.at(off, &sym)) break;
      if (elf.string_at(elf.get(strings.sh_offset) + elf.get(sym.st_name)) ==
              name &&
          ELF32_ST_TYPE(sym.st_info) == STT_OBJECT) {
        return Symbol::object;
      }
    }
    return Symbol::missing;
  }
  return Symbol::no_table;
}

}  // namespace

Symbol symbol_in(const std::string &program, const std::string &name) {
  const ElfImage elf(program);
  if (!elf.is_elf()) return Symbol::no_table;
  return elf.is_64()
             ? find_symbol<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(elf, name)
             : find_symbol<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(elf, name);
}

unsigned elf_machine(const std::string &program) {
  unsigned char ident[EI_NIDENT + 4] = {};
  std::ifstream(program, std::ios::binary)
      .read(reinterpret_cast<char *>(ident), sizeof ident);
  const unsigned char *m = ident + EI_NIDENT + 2;  // e_machine
  return ident[EI_DATA] == ELFDATA2MSB ? m[0] << 8 | m[1] : m[1] << 8 | m[0];
}
