/* Preloaded into the agent: kills the process with SIGKILL the moment it
 * renames a file onto ".../config.json", that is in the middle of a save, with
 * the temporary file written and the configuration not yet replaced. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
  size_t n = strlen(to);
  if (n >= 12 && strcmp(to + n - 12, "/config.json") == 0) kill(getpid(), SIGKILL);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
