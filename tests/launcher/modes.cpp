// The launcher's modes: which answer each makes the kernel give, as a
// seccomp filter that the program runs under.

#include "modes.h"

#include <linux/sched.h>
#include <sys/ptrace.h>

#include <csignal>
#include <cstring>
#include <iterator>

#include "common.h"
#include "mode_names.h"

namespace {

// A condition on argument `index` of a system call (libseccomp's SCMP_A*
// macros, which are C compound literals).
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a,
                 scmp_datum_t b = 0) {
  return scmp_arg_cmp{index, op, a, b};
}

// The ABI of a filter made for one (see filter()).
uint32_t abi_of(scmp_filter_ctx ctx) {
  for (const uint32_t abi : kArch.compat) {
    if (abi && seccomp_arch_exist(ctx, abi) == 0) return abi;
  }
  return seccomp_arch_native();
}

// Adds a rule to a filter of one ABI (see filter()), where that ABI has the
// call at all: libseccomp turns a call the ABI lacks (fork and vfork on
// aarch64 and riscv64) into a pseudo-syscall, and a rule for one can leave
// the ABI's other rules unmatched.
void add(scmp_filter_ctx ctx, uint32_t action, const char *syscall,
         unsigned count = 0, scmp_arg_cmp cmp = {}) {
  const uint32_t abi = abi_of(ctx);
  if (seccomp_syscall_resolve_name_arch(abi, syscall) < 0) return;
  int nr = seccomp_syscall_resolve_name(syscall);
  if (nr == __NR_SCMP_ERROR) die(syscall, ENOSYS);
  cannot_filter(syscall, count ? seccomp_rule_add(ctx, action, nr, 1, cmp)
                               : seccomp_rule_add(ctx, action, nr, 0));
}

// clone's flags as a thread and as a fork pass them. The conditions test
// more bits than CLONE_THREAD, so that no other argument (a stack address,
// a null one) can pass for the flags, and a wrong kArch.clone_flags shows.
scmp_arg_cmp thread_flags() {
  constexpr scmp_datum_t kThread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
  return arg(kArch.clone_flags, SCMP_CMP_MASKED_EQ, kThread | CSIGNAL, kThread);
}
scmp_arg_cmp fork_flags() {
  return arg(kArch.clone_flags, SCMP_CMP_MASKED_EQ, CLONE_THREAD | CSIGNAL,
             SIGCHLD);
}

// glibc creates threads with clone3 and falls back to clone with
// CLONE_THREAD only on ENOSYS: fail both, so pthread_create gets EAGAIN.
void no_thread(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "clone", 1, thread_flags());
}

// Any other error of clone3 is pthread_create's own: EPERM, as a seccomp
// policy that forbids new threads answers. Where glibc has no clone3
// (armhf, ppc64el, s390x in 2.36), clone with CLONE_THREAD answers it.
void no_thread_eperm(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(EPERM), "clone3");
  add(ctx, SCMP_ACT_ERRNO(EPERM), "clone", 1, thread_flags());
}

// fork is clone without CLONE_THREAD, whose child signals SIGCHLD.
void no_fork(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "clone", 1, fork_flags());
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "fork");
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "vfork");
}

void no_wait(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "wait4");
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "waitpid");
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "waitid");
}

// Kills the whole process at its first clone, which is the main thread's
// (pthread_create's): where libseccomp finds no SECCOMP_RET_KILL_PROCESS
// (API level below 3, as under gVisor), killing that thread, the only one,
// kills the process alike.
void no_clone(scmp_filter_ctx ctx) {
  const uint32_t kill =
      seccomp_api_get() >= 3 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL;
  for (const char *syscall : {"clone", "clone3", "fork", "vfork"}) {
    add(ctx, kill, syscall);
  }
}

// A supervised mode's filter sends the supervisor every call but the sendmsg
// with which the launcher hands it the notification descriptor. Where an ABI
// also multiplexes socket calls through socketcall (i386, ppc64, s390x),
// libseccomp names sendmsg by a pseudo-syscall number, and a rule for that
// covers both ways of making the call.
void supervised(scmp_filter_ctx ctx) {
  check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW,
                         seccomp_syscall_resolve_name("sendmsg"), 0),
        "sendmsg");
}

void no_rules(scmp_filter_ctx) {}

constexpr Answer kMainReadSucceeds = {true, false, 0, 0};

// clang-format off
constexpr Mode kModes[] = {
  {"plain",                  no_rules,        false},
  {"no-thread",              no_thread,       false},
  {"no-thread-eperm",        no_thread_eperm, false},
  {"no-fork",                no_fork,         false},
  {"no-traceme",             no_rules,        true, {},                Hold::none, EPERM},
  {"no-exec",                no_rules,        true, {},                Hold::none, 0, ENOENT},
  {"no-exec-eacces",         no_rules,        true, {},                Hold::none, 0, EACCES},
  {"no-wait",                no_wait,         false},
  {"no-clone",               no_clone,        false},
  {"observe",                no_rules,        true},
  {"main-read-succeeds",     no_rules,        true, kMainReadSucceeds},
  {"reads-return-minus-one", no_rules,        true, {true, true, -1, 0}},
  {"thread-read-eio",        no_rules,        true, {false, true, 0, EIO}},
  {"thread-read-eperm",      no_rules,        true, {false, true, 0, EPERM}},
  {"thread-read-esrch",      no_rules,        true, {false, true, 0, ESRCH}},
  {"main-read-eio",          no_rules,        true, {true, false, 0, EIO}},
  {"main-read-eperm",        no_rules,        true, {true, false, 0, EPERM}},
  {"pause-interrupted",      no_rules,        true, kMainReadSucceeds, Hold::none, 0, 0, EINTR},
  {"hold-thread-read",       no_rules,        true, kMainReadSucceeds, Hold::thread_read},
  {"hold-thread-exit",       no_rules,        true, kMainReadSucceeds, Hold::thread_exit},
  {"wait-never-returns",     no_rules,        true, {},                Hold::wait},
  {"join-times-out",         no_rules,        true, {},                Hold::join, 0, 0, 0, ETIMEDOUT},
};
// clang-format on

// kModes holds exactly the names of mode_names.h, each once.
constexpr bool named_as_the_suite_names() {
  if (std::size(kModes) != std::size(kModeNames)) return false;
  for (const Mode &mode : kModes) {
    if (!is_mode_name(mode.name)) return false;
  }
  for (std::string_view name : kModeNames) {
    bool found = false;
    for (const Mode &mode : kModes) found = found || name == mode.name;
    if (!found) return false;
  }
  return true;
}
static_assert(named_as_the_suite_names(),
              "kModes and kModeNames (mode_names.h) name other modes");

}  // namespace

scmp_filter_ctx filter(const Mode &mode) {
  const uint32_t otherwise = mode.supervised ? SCMP_ACT_NOTIFY : SCMP_ACT_ALLOW;
  const auto rules = [&](scmp_filter_ctx ctx) {
    mode.rules(ctx);
    if (mode.supervised) supervised(ctx);
  };
  scmp_filter_ctx native = seccomp_init(otherwise);
  if (!native) cannot_filter("seccomp_init", -EINVAL);
  rules(native);
  // Each other ABI's rules, made apart and merged in.
  for (const uint32_t abi : kArch.compat) {
    if (!abi) break;
    scmp_filter_ctx compat = seccomp_init(otherwise);
    if (!compat) cannot_filter("seccomp_init", -EINVAL);
    check(seccomp_arch_add(compat, abi), "seccomp_arch_add");
    check(seccomp_arch_remove(compat, seccomp_arch_native()),
          "seccomp_arch_remove");
    rules(compat);
    check(seccomp_merge(native, compat), "seccomp_merge");
  }
  return native;
}

bool needs_filter(const Mode &mode) {
  return mode.supervised || mode.rules != no_rules;
}

const Mode *find_mode(const char *name) {
  for (const Mode &mode : kModes) {
    if (std::strcmp(mode.name, name) == 0) return &mode;
  }
  return nullptr;
}

std::string mode_names() {
  std::string names;
  for (const Mode &mode : kModes) names += std::string(" ") + mode.name;
  return names;
}
