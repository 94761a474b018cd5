// Started by a test runner in the program's place, writes down how the
// runner started it, for the environment that replays that start
// (recorded.py): to FILE.start (FILE.start-forced for a start with an
// argument), FILE its own executable, one item a line:
//   argv0 TEXT        its argv[0]
//   argc N
//   cwd PATH          its working directory
//   fd N TARGET FLAGS each open descriptor, its file and its flags (octal)
//   env NAME=VALUE    each variable, in order
// Then it ends as the program's skip does without an argument (77), and as
// a failure with one (1).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char **environ;

int main(int argc, char **argv) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return 125;
  exe[n] = '\0';
  // Which descriptors were open, before this program opens its own.
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) continue;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(link, target, sizeof target - 1);
    target[k < 0 ? 0 : k] = '\0';
    fds += "fd " + std::to_string(fd) + " " + target + " " +
           std::to_string(flags & (O_ACCMODE | O_APPEND)) + "\n";
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  const std::string record =
      std::string(exe) + (argc > 1 ? ".start-forced" : ".start");
  std::FILE *out = std::fopen(record.c_str(), "w");
  if (!out) return 125;
  std::fprintf(out, "argv0 %s\nargc %d\ncwd %s\n%s", argc > 0 ? argv[0] : "",
               argc, cwd, fds.c_str());
  for (char **var = environ; *var; ++var) std::fprintf(out, "env %s\n", *var);
  std::fclose(out);
  return argc > 1 ? 1 : 77;
}
