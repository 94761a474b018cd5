// Runs a command under a seccomp filter that refuses some system calls, as a
// container runtime's profile does: the filter sits around the whole
// command, outside every filter that the command installs itself, and its
// errors take precedence over their user notifications.
//
//   refusing POLICY COMMAND [ARG...]
//
// POLICY is a row of kPolicies. The filter covers the native ABI and, on
// x86-64, the i386 one beside it. Where no filter can be loaded, it exits
// with 77 (skipped) and says why.

#include <sched.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Which argument of clone holds its flags.
#if defined(__s390x__) || defined(__s390__)
constexpr unsigned kCloneFlags = 1;
#else
constexpr unsigned kCloneFlags = 0;
#endif

constexpr scmp_datum_t kNewNamespaces[] = {
    CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,   CLONE_NEWUSER,
    CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP};

[[noreturn]] void fail(const char *what, int err) {
  std::fprintf(stderr, "refusing: %s: %s\n", what, std::strerror(err));
  std::exit(125);
}

void refuse(scmp_filter_ctx ctx, const char *name, int error) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) fail(name, ENOSYS);
  const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), nr, 0);
  if (rc < 0) fail(name, -rc);
}

void ptrace_eperm(scmp_filter_ctx ctx) { refuse(ctx, "ptrace", EPERM); }
void ptrace_enosys(scmp_filter_ctx ctx) { refuse(ctx, "ptrace", ENOSYS); }
void no_seccomp(scmp_filter_ctx ctx) { refuse(ctx, "seccomp", EPERM); }
void no_personality(scmp_filter_ctx ctx) { refuse(ctx, "personality", ENOSYS); }

// New namespaces and mounts, as an unprivileged container refuses them;
// clone3's flags lie in memory that a filter cannot read, so it is refused
// with ENOSYS, for which the C library falls back on clone.
void no_namespaces(scmp_filter_ctx ctx) {
  for (const char *name : {"unshare", "setns", "mount", "umount2", "pivot_root",
                           "fsopen", "open_tree", "move_mount"}) {
    refuse(ctx, name, EPERM);
  }
  refuse(ctx, "clone3", ENOSYS);
  // A rule a flag: a filter compares masked arguments for equality alone.
  for (scmp_datum_t flag : kNewNamespaces) {
    const scmp_arg_cmp set = {kCloneFlags, SCMP_CMP_MASKED_EQ, flag, flag};
    const int rc =
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM),
                         seccomp_syscall_resolve_name("clone"), 1, set);
    if (rc < 0) fail("clone", -rc);
  }
}

struct Policy {
  const char *name;
  void (*rules)(scmp_filter_ctx);
  const char *what;
};
// clang-format off
const Policy kPolicies[] = {
  {"ptrace_eperm",  ptrace_eperm,   "ptrace fails with EPERM"},
  {"ptrace_enosys", ptrace_enosys,  "ptrace fails with ENOSYS"},
  {"seccomp",       no_seccomp,     "seccomp fails with EPERM"},
  {"personality",   no_personality, "personality fails with ENOSYS"},
  {"namespaces",    no_namespaces,  "unshare, setns, mounts and clone with a new namespace fail with EPERM, clone3 with ENOSYS"},
};
// clang-format on

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: refusing POLICY COMMAND [ARG...]\npolicies:\n");
  for (const Policy &policy : kPolicies) {
    std::fprintf(stderr, "  %-14s %s\n", policy.name, policy.what);
  }
  std::exit(125);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) usage();
  const Policy *policy = nullptr;
  for (const Policy &p : kPolicies) {
    if (std::strcmp(p.name, argv[1]) == 0) policy = &p;
  }
  if (!policy) usage();
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) fail("seccomp_init", ENOMEM);
#if defined(__x86_64__)
  if (int rc = seccomp_arch_add(ctx, SCMP_ARCH_X86); rc < 0) {
    fail("seccomp_arch_add", -rc);
  }
#endif
  policy->rules(ctx);
  // Where no filter can be loaded at all (an emulator without seccomp),
  // the run cannot be made: a skip, for the test runner.
  if (int rc = seccomp_load(ctx); rc < 0) {
    std::printf(
        "cannot put a seccomp filter around the run here: "
        "seccomp_load: %s\n",
        std::strerror(-rc));
    return 77;
  }
  seccomp_release(ctx);
  execvp(argv[2], argv + 2);
  fail(argv[2], errno);
}
