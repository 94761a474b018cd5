// What /proc says of a process, read while the kernel holds it in a call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A /proc file's whole text ("" when it is gone).
std::string proc_text(const std::string &path);
// The value of a "Name:\tvalue" field of a /proc file ("" for none).
std::string proc_field_text(const std::string &path, const char *field);
// The same as a number, or -1.
pid_t proc_field(const char *path, const char *field);
// A field of /proc/<tid>/status ("Tgid", "PPid"), or -1 when tid is gone.
pid_t status_field(pid_t tid, const char *field);
// The fields of a /proc stat file after the command's name, from the state
// on ("" when the file is gone).
std::string stat_fields(const char *path);
// The /proc directories of process pid's threads, /proc/<pid>/task/<tid>
// (none when it is gone).
std::vector<std::string> task_dirs(pid_t pid);
// Where a /proc symbolic link points ("" when it is gone).
std::string proc_link(const std::string &path);
// The executable that process pid runs ("" when it is gone).
std::string exe_of(pid_t pid);
// Where process pid's heap ends (its break, to the page): the end of its
// [heap] mapping, or the heap's start while it has none (0 when it is gone).
uint64_t heap_end(pid_t pid);
