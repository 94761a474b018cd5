// What the launcher knows of the C library the program is built with: its
// line of tests/tables/c-libraries (PTRACE_TEST_C_LIBRARIES, or this
// build's C_LIBRARIES), chosen by --libc.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct CLibrary {
  std::string name;
  std::vector<std::string> code;          // patterns of its code's files
  std::vector<std::string> loader_reads;  // patterns of the loader's files
  uint64_t own_signals = 0;               // as a mask: signal N is bit N-1
  std::set<uint64_t> registers;           // membarrier commands
  bool stack_flag = true;                 // stacks are mapped with MAP_STACK
  uint64_t create_blocks = 0;             // masks blocked by pthread_create,
  uint64_t end_blocks = 0;                // by a thread that ends,
  std::vector<uint64_t> fork_blocks;      // and by fork, in order
  bool stack_unmapped = false;            // the join unmaps the stack
  std::set<std::string> child_asks;       // fork's child's own calls
  bool join_on_tid = true;                // the join waits on the thread's id
  bool stdout_by_fstat = true;            // stdio stats stdout (or TIOCGWINSZ)
  std::string start_ends;                 // RLIMIT_STACK, or set_tid_address

  // Whether base name `file` is one of the library's code, or one the
  // loader reads.
  bool is_code(const std::string &file) const;
  bool loader_reads_file(const std::string &path) const;
};

// Chooses the library by name; dies where the table has no such line.
void choose_c_library(const std::string &name);
// The chosen one (glibc where none was chosen).
const CLibrary &c_library();
