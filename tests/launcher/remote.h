// A notified caller's memory, read and written while the kernel holds it in
// its call, in the caller's own ABI.
#pragma once

#include <seccomp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether the caller runs the 32-bit ABI beside the native one, or has a
// 32-bit word at all.
bool compat_caller(const seccomp_notif &req);
bool word32_caller(const seccomp_notif &req);

// Reads `size` bytes at `address` in the caller (false when it cannot).
bool remote_read(const seccomp_notif &req, void *local, size_t size,
                 uint64_t address);
bool remote_write(const seccomp_notif &req, const void *local, size_t size,
                  uint64_t address);
// A pointer in the caller's ABI at `address`.
bool remote_pointer(const seccomp_notif &req, uint64_t address,
                    uint64_t *pointer);
// A string of the caller ("?" appended where it cannot be read).
std::string remote_string(const seccomp_notif &req, uint64_t address);
// Up to `size` bytes at `address` (fewer where they cannot all be read).
std::string remote_bytes(const seccomp_notif &req, uint64_t address,
                         size_t size);
// A null-terminated vector of strings, as execve takes it.
std::vector<std::string> remote_vector(const seccomp_notif &req,
                                       uint64_t address);
// The timespec at `address` in ms (none where it cannot be read): two
// 32-bit fields for a 32-bit caller's call, unless the call is a _time64
// one; two 64-bit fields otherwise.
std::optional<int64_t> remote_timespec_ms(const seccomp_notif &req,
                                          uint64_t address, bool time64);
