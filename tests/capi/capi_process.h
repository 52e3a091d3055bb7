/* The C programs' second process and clean-up: the program run again with the
 * state folder as its one argument, and the folder removed at the end. */
#ifndef KVRX_TESTS_CAPI_PROCESS_H
#define KVRX_TESTS_CAPI_PROCESS_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_check.h"

/* Runs `program` as a new process with `arg` and checks that it exits with 0. */
static inline void CheckRunAgain(const char* program, const char* arg) {
  fflush(NULL);
  const pid_t child = fork();
  if (child == 0) {
    execl(program, program, arg, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static inline void CheckRemoveFolder(const char* folder) {
  char clean[160];
  snprintf(clean, sizeof clean, "rm -rf '%s'", folder);
  CHECK(system(clean) == 0);
}

#endif
