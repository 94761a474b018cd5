/*
 * Turns one row of a text table into the CLibrary that the launcher consults. choose_c_library
 * looks the row up by name, from_row parses its columns into lists, masks and flags, and the
 * result stays in one static object that c_library hands out by reference. A missing row or
 * column, or a malformed signal set, ends the launcher through bad_table.
 */
#include "c_library.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common.h"
#include "table.h"

namespace {

CLibrary chosen;
bool is_chosen = false;

// The table: PTRACE_TEST_C_LIBRARIES, as the suite has it, or this build's.
const char *table_path() {
  const char *path = std::getenv("PTRACE_TEST_C_LIBRARIES");
  // A variable that is set but empty counts as unset.
  return path && *path ? path : C_LIBRARIES;
}

[[noreturn]] void bad_table(const std::string &what) {
  std::fprintf(stderr, "launcher: %s: %s\n", table_path(), what.c_str());
  std::exit(kLauncherFailed);
}

std::vector<std::string> split(const std::string &text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);) {
    // A column holding only "-" therefore gives an empty list, and signal_bits gives 0 for it.
    if (!part.empty() && part != "-") parts.push_back(part);
  }
  return parts;
}

uint64_t signal_bits(const std::string &numbers) {
  uint64_t mask = 0;
  for (const std::string &n : split(numbers, ',')) {
    // Signal N is bit N-1, so "1,3" gives 0b101.
    mask |= uint64_t{1} << (std::stoul(n) - 1);
  }
  return mask;
}

// "all", or "all-but:SIGNALS".
uint64_t blocked_set(const std::string &text) {
  if (text == "all") return ~uint64_t{0};
  if (text.rfind("all-but:", 0) == 0) return ~signal_bits(text.substr(8));
  bad_table("not a set of signals: " + text);
}

bool matches(const std::vector<std::string> &patterns, const std::string &s) {
  for (const std::string &p : patterns) {
    // With no flags, * also matches a slash, so one pattern can span directories.
    if (fnmatch(p.c_str(), s.c_str(), 0) == 0) return true;
  }
  return false;
}

CLibrary from_row(const TableRow &row) {
  const auto at = [&](const char *column) {
    const auto it = row.find(column);
    if (it == row.end()) bad_table(std::string("no column ") + column);
    return it->second;
  };
  CLibrary lib;
  lib.name = at("name");
  lib.code = split(at("code"), ',');
  lib.loader_reads = split(at("loader_reads"), ',');
  lib.own_signals = signal_bits(at("signals"));
  for (const std::string &cmd : split(at("registers"), ',')) {
    // Base 0 lets the table write a command in decimal or as 0x hex.
    lib.registers.insert(std::stoull(cmd, nullptr, 0));
  }
  lib.stack_flag = at("stack") == "MAP_STACK";
  lib.create_blocks = blocked_set(at("create_blocks"));
  lib.end_blocks = blocked_set(at("end_blocks"));
  // Sets are separated by + because commas already separate the signals within one:
  // "all+all-but:1,3" gives two masks, kept in that order.
  for (const std::string &set : split(at("fork_blocks"), '+')) {
    lib.fork_blocks.push_back(blocked_set(set));
  }
  lib.stack_unmapped = at("stack_freed") == "unmapped";
  for (const std::string &call : split(at("child_asks"), ',')) {
    lib.child_asks.insert(call);
  }
  lib.join_on_tid = at("join") == "tid";
  lib.stdout_by_fstat = at("stdout_probe") == "fstat";
  lib.start_ends = at("start_ends");
  return lib;
}

}  // namespace

bool CLibrary::is_code(const std::string &file) const {
  return matches(code, file);
}
bool CLibrary::loader_reads_file(const std::string &path) const {
  return matches(loader_reads, path);
}

void choose_c_library(const std::string &name) {
  const TableRow row = table_row(table_path(), "name", name);
  if (row.empty()) bad_table("no C library " + name);
  chosen = from_row(row);
  is_chosen = true;
}

const CLibrary &c_library() {
  // A later choose_c_library overwrites the same object, so references already handed out see the
  // new values.
  if (!is_chosen) choose_c_library("glibc");
  return chosen;
}
