// A notified caller's memory, through process_vm_readv and _writev.

#include "remote.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common.h"

// Copies memory between this process and the caller named in a seccomp notification, and decodes
// pointers, strings and times by that caller's word size. Each transfer goes through one helper
// that counts a partial copy as a failure. The string and byte readers therefore split their reads
// at page boundaries, to keep what lies before an unreadable page.
bool compat_caller(const seccomp_notif &req) {
  for (const uint32_t abi : kArch.compat) {
    if (abi && req.data.arch == abi) return true;
  }
  return false;
}

bool word32_caller(const seccomp_notif &req) {
  return compat_caller(req) || sizeof(long) == 4;
}

namespace {

bool remote_io(const seccomp_notif &req, void *local, size_t size,
               uint64_t address, bool write) {
  iovec here = {local, size};
  iovec there = {reinterpret_cast<void *>(address), size};
  pid_t pid = static_cast<pid_t>(req.pid);
  // A copy that reaches an unmapped page can return fewer bytes than asked, and a failed one
  // returns -1; the comparison below rejects both.
  ssize_t done = write ? process_vm_writev(pid, &here, 1, &there, 1, 0)
                       : process_vm_readv(pid, &here, 1, &there, 1, 0);
  return done == static_cast<ssize_t>(size);
}

template <typename Field>
std::optional<int64_t> timespec_ms(const seccomp_notif &req, uint64_t address) {
  Field ts[2];
  if (!remote_read(req, ts, sizeof ts, address)) return std::nullopt;
  // Seconds are widened before multiplying, as 3000000 s in ms overflows 32 bits. {2, 500000000}
  // gives 2500, and any part of a millisecond is dropped.
  return int64_t{ts[0]} * 1000 + ts[1] / 1000000;
}

}  // namespace

bool remote_read(const seccomp_notif &req, void *local, size_t size,
                 uint64_t address) {
  return remote_io(req, local, size, address, false);
}

bool remote_write(const seccomp_notif &req, const void *local, size_t size,
                  uint64_t address) {
  return remote_io(req, const_cast<void *>(local), size, address, true);
}

bool remote_pointer(const seccomp_notif &req, uint64_t address,
                    uint64_t *pointer) {
  if (word32_caller(req)) {
    // Only four bytes are read, since eight would take in the next pointer of a vector too.
    uint32_t word;
    if (!remote_read(req, &word, sizeof word, address)) return false;
    *pointer = word;
    return true;
  }
  return remote_read(req, pointer, sizeof *pointer, address);
}

// Read a piece at a time, so that no piece crosses into an unmapped page.
std::string remote_string(const seccomp_notif &req, uint64_t address) {
  std::string text;
  constexpr uint64_t kPage = 4096;
  // The limit is tested between pieces, so a long string can pass it slightly: a first piece of 16
  // bytes and 16 of 256 give 4112.
  while (text.size() < 4096) {
    char piece[256];
    size_t size = std::min<uint64_t>(sizeof piece, kPage - address % kPage);
    if (!remote_read(req, piece, size, address)) return text + "?";
    size_t length = strnlen(piece, size);
    text.append(piece, length);
    // A length short of the piece means that the terminating null was found in it.
    if (length < size) return text;
    address += size;
  }
  return text;
}

std::string remote_bytes(const seccomp_notif &req, uint64_t address,
                         size_t size) {
  std::string bytes(size, '\0');
  if (size == 0 || remote_read(req, bytes.data(), size, address)) return bytes;
  // A piece at a time up to the first page that cannot be read.
  constexpr uint64_t kPage = 4096;
  size_t got = 0;
  while (got < size) {
    const size_t piece =
        std::min<uint64_t>(size - got, kPage - address % kPage);
    if (!remote_read(req, bytes.data() + got, piece, address)) break;
    got += piece;
    address += piece;
  }
  bytes.resize(got);
  return bytes;
}

std::vector<std::string> remote_vector(const seccomp_notif &req,
                                       uint64_t address) {
  std::vector<std::string> strings;
  const unsigned size = word32_caller(req) ? 4 : 8;
  // A null address gives an empty vector, and an unreadable pointer ends the vector as a null one
  // does.
  for (uint64_t at = address, p = 0; address && strings.size() < 1024;
       at += size) {
    if (!remote_pointer(req, at, &p) || p == 0) break;
    strings.push_back(remote_string(req, p));
  }
  return strings;
}

std::optional<int64_t> remote_timespec_ms(const seccomp_notif &req,
                                          uint64_t address, bool time64) {
  return word32_caller(req) && !time64 ? timespec_ms<int32_t>(req, address)
                                       : timespec_ms<int64_t>(req, address);
}
