// What an executable's ELF file says of it: whether its symbol table holds
// a name, and which ABI it has.
#pragma once

#include <string>

// What an executable's symbol table (.symtab) says of a name.
enum class Symbol { no_table, missing, object };

// What the symbol table of `program` says of `name` (a program-wide
// variable is a data object: global, or local where link-time optimisation
// has found nothing outside the executable refers to it).
Symbol symbol_in(const std::string &program, const std::string &name);

// Whether `program` was built with gcov's line coverage (--coverage): it
// then writes its counts at exit.
bool counts_coverage(const std::string &program);

// The dynamic loader that `program` names (PT_INTERP); empty for a static
// program.
std::string elf_interpreter(const std::string &program);

// The ELF machine (e_machine) of `program`: which ABI it has is in its ELF
// header.
unsigned elf_machine(const std::string &program);
