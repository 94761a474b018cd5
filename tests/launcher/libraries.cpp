// The libraries a program needs: DT_NEEDED of its ELF file, and of each
// library the loader opens for it.

#include "libraries.h"

#include <elf.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "c_library.h"
#include "elf_file.h"
#include "proc.h"

namespace {

// The names of the libraries that an ELF file needs (DT_NEEDED).
template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> needed_of(const ElfImage &elf) {
  std::vector<std::string> names;
  Ehdr eh;
  // Elf32 and Elf64 share this code through the template parameters; a header that cannot be read
  // gives an empty list.
  if (!elf.at(0, &eh)) return names;
  std::vector<Phdr> loads;
  Phdr dynamic{};
  for (unsigned i = 0; i < elf.get(eh.e_phnum); ++i) {
    Phdr ph;
    // The stride is the file's own e_phentsize, and widening i first keeps the product from
    // wrapping in 32 bits.
    if (!elf.at(elf.get(eh.e_phoff) + uint64_t{i} * elf.get(eh.e_phentsize),
                &ph)) {
      break;
    }
    // The loadable segments are kept because they alone tie addresses to file offsets. Without a
    // PT_DYNAMIC, `dynamic` stays zero and the entry loop below never runs.
    if (elf.get(ph.p_type) == PT_LOAD) loads.push_back(ph);
    if (elf.get(ph.p_type) == PT_DYNAMIC) dynamic = ph;
  }
  // The string table is named by its address: find it in the file.
  auto offset_of = [&](uint64_t address) -> uint64_t {
    for (const Phdr &ph : loads) {
      const uint64_t start = elf.get(ph.p_vaddr);
      // Bounded by p_filesz, not p_memsz, since the zero-filled tail has no bytes in the file.
      // With p_vaddr 0x1000 and p_offset 0x400, address 0x1234 gives offset 0x634.
      if (address >= start && address < start + elf.get(ph.p_filesz)) {
        return address - start + elf.get(ph.p_offset);
      }
    }
    return elf.bytes.size();
  };
  // DT_NEEDED holds offsets into the string table, and DT_STRTAB may come after them, so names are
  // looked up only once the loop is over.
  std::vector<uint64_t> wanted;
  uint64_t strtab = 0;
  const uint64_t end = elf.get(dynamic.p_offset) + elf.get(dynamic.p_filesz);
  for (uint64_t off = elf.get(dynamic.p_offset); off < end;
       off += sizeof(Dyn)) {
    Dyn d;
    if (!elf.at(off, &d) || elf.get(d.d_tag) == DT_NULL) break;
    if (elf.get(d.d_tag) == DT_NEEDED) wanted.push_back(elf.get(d.d_un.d_val));
    if (elf.get(d.d_tag) == DT_STRTAB)
      strtab = offset_of(elf.get(d.d_un.d_ptr));
  }
  for (uint64_t name : wanted) {
    if (std::string found = elf.string_at(strtab + name); !found.empty()) {
      names.push_back(found);
    }
  }
  return names;
}

std::string base_name(const std::string &path) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
  return path.substr(path.rfind('/') + 1);
}

bool is_runtime(const std::string &library) {
  for (const char *runtime :
       {"libasan.so", "libtsan.so", "libubsan.so", "liblsan.so"}) {
    // Only a match at position 0 counts, so a versioned name such as libasan.so.8 matches too.
    if (library.rfind(runtime, 0) == 0) return true;
  }
  return false;
}

}  // namespace

void Libraries::add_needed(const std::string &path) {
  const ElfImage elf(path);
  if (!elf.is_elf()) return;
  const std::vector<std::string> names =
      elf.is_64() ? needed_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(elf)
                  : needed_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(elf);
  needed.insert(names.begin(), names.end());
}

bool Libraries::sanitized() const {
  for (const std::string &library : needed) {
    if (is_runtime(library)) return true;
  }
  return false;
}

namespace {

bool is_libc(const std::string &path) {
  return c_library().is_code(base_name(path));
}
bool is_c_library(const std::string &path) {
  return path == "[vdso]" || is_libc(path);
}

// Lines of /proc/PID/maps: "BEGIN-END PERMS OFFSET DEV INODE PATH"; the
// executable ones whose path `wanted` names.
std::vector<Span> code_of(pid_t pid, bool (*wanted)(const std::string &)) {
  std::vector<Span> code;
  std::istringstream lines(proc_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    // perms reads like "r-xp", so index 2 is the execute flag; anonymous mappings have no path.
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || !wanted(path)) {
      continue;
    }
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    code.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                    std::stoull(range.substr(dash + 1), nullptr, 16)});
  }
  return code;
}

bool is_runtime_path(const std::string &path) {
  return is_runtime(base_name(path));
}

}  // namespace

std::vector<Span> Libraries::runtime_code(pid_t pid) {
  return code_of(pid, is_runtime_path);
}

std::vector<Span> Libraries::library_code(pid_t pid) {
  // The kernel maps the vDSO at exec, before the loader maps the C library; without this check it
  // would be returned alone.
  if (code_of(pid, is_libc).empty()) return {};
  return code_of(pid, is_c_library);
}

bool Libraries::loader_opens(const std::string &path) {
  if (c_library().loader_reads_file(path)) return true;
  if (!needed.count(base_name(path))) return false;
  // A path seen before is still the loader's, but its ELF file is not parsed again.
  if (!read.insert(path).second) return true;
  // This grows `needed`, so that later calls recognise the libraries this one depends on.
  add_needed(path);
  // Symbolic links are resolved for `loaded`; where that fails, nothing is added and the answer is
  // still true. realpath allocates the buffer, hence the free.
  if (char *real = realpath(path.c_str(), nullptr)) {
    loaded.insert(real);
    std::free(real);
  }
  return true;
}
