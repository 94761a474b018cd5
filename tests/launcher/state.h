// The state a process runs a new program with: what the program itself was
// started with, and what its child hands to /bin/true at its exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// (what, value) pairs, in the order the record names differences.
using State = std::vector<std::pair<std::string, std::string>>;

// The state that process pid would start a program with.
State process_state(pid_t pid);
// A line "state child WHAT VALUE (program: VALUE)" for each difference,
// each with its newline.
std::string state_lines(const State &program, const State &child);
// A line "state main WHAT VALUE (at start: VALUE)" for each difference
// between the state the program started with and the one it re-executes
// itself with at start-up, but its personality (a runtime turns address
// randomisation off) and, from none, its stack's limit (TSan's runtime
// sets one): what else a re-exec would hide.
std::string reexec_state_lines(const State &start, const State &reexec);
