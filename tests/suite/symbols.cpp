/*
 * Answers questions about an executable from the bytes of its file, without running it. Most go
 * through ElfImage; elf_machine reads the first 20 bytes itself.
 */
#include "symbols.h"

#include <elf.h>

#include <fstream>

#include "elf_file.h"

Symbol symbol_in(const std::string &program, const std::string &name) {
  bool no_table;
  const std::optional<unsigned char> info =
      symbol_info(ElfImage(program), name, &no_table);
  if (no_table) return Symbol::no_table;
  // The type is the low four bits of st_info in both ELF classes, so the 32-bit macro serves
  // 64-bit files too. A name of another type, such as a function, counts as missing.
  return info && ELF32_ST_TYPE(*info) == STT_OBJECT ? Symbol::object
                                                    : Symbol::missing;
}

bool counts_coverage(const std::string &program) {
  return counts_coverage(ElfImage(program));
}

namespace {

template <typename Ehdr, typename Phdr>
std::string interpreter_of(const ElfImage &elf) {
  Ehdr eh;
  if (!elf.at(0, &eh)) return "";
  for (unsigned i = 0; i < elf.get(eh.e_phnum); ++i) {
    Phdr ph;
    // Steps by the entry size that the file states, and a header that cannot be read ends the
    // search with "".
    if (!elf.at(elf.get(eh.e_phoff) + uint64_t{i} * elf.get(eh.e_phentsize),
                &ph)) {
      break;
    }
    if (elf.get(ph.p_type) == PT_INTERP) {
      return elf.string_at(elf.get(ph.p_offset));
    }
  }
  return "";
}

}  // namespace

std::string elf_interpreter(const std::string &program) {
  const ElfImage elf(program);
  if (!elf.is_elf()) return "";
  return elf.is_64() ? interpreter_of<Elf64_Ehdr, Elf64_Phdr>(elf)
                     : interpreter_of<Elf32_Ehdr, Elf32_Phdr>(elf);
}

unsigned elf_machine(const std::string &program) {
  unsigned char ident[EI_NIDENT + 4] = {};
  std::ifstream(program, std::ios::binary)
      .read(reinterpret_cast<char *>(ident), sizeof ident);
  const unsigned char *m = ident + EI_NIDENT + 2;  // e_machine
  // The file's byte order decides, not the host's: 3E 00 in a little-endian file gives 0 << 8 | 62
  // = 62 (EM_X86_64). A file that cannot be opened leaves the zeros, giving 0.
  return ident[EI_DATA] == ELFDATA2MSB ? m[0] << 8 | m[1] : m[1] << 8 | m[0];
}
