/* The debug entries seen from C: a child process switches the log on, writes
 * lines and ends; the parent, which never touched the library, then reads the
 * file the child left under $HOME/Documents/QORLogs. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavrixcore.h"

static int failures = 0;

/* A failure is counted and the program goes on, so a value that later code depends on is tested
   again after its check. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* At least one character must stand between prefix and suffix: "Log_.txt" has length 8 and is
   refused. The length test also comes before name + n - 4, which keeps that pointer inside the
   string. */
static int IsLogName(const char* name) {
  const size_t n = strlen(name);
  return strncmp(name, "Log_", 4) == 0 && n > 8 && strcmp(name + n - 4, ".txt") == 0;
}

/* Removes the files of earlier runs; returns how many log files are left. */
static int ScanFolder(const char* folder, int removeThem, char* lastName, size_t size) {
  DIR* dir = opendir(folder);
  int count = 0;
  if (dir == NULL) {
    /* A folder that does not exist yet simply holds no logs. */
    return 0;
  }
  for (struct dirent* e = readdir(dir); e != NULL; e = readdir(dir)) {
    if (!IsLogName(e->d_name)) {
      continue;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", folder, e->d_name);
    /* Removal leaves count at 0 and lastName untouched, which is why main can pass NULL and 0 for
       the buffer. */
    if (removeThem) {
      unlink(path);
    } else {
      ++count;
      snprintf(lastName, size, "%s", path);
    }
  }
  closedir(dir);
  return count;
}

/* Ends in exit, so the forked process does not fall through into the parent's checks. */
static void Child(void) {
  KVRXDebug_EnableLevel(true, 32);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: writing %s\n", L"debug_log", L"/data/caf\u00e9.fits");
  /* Level 32 lets the other three kinds through but not this one; the parent checks that the line
     is absent. */
  KVRXDebug_Write(KVRXDEBUG_REGRW, L"%s: register line\n", L"debug_log");
  /* No newline here, yet the parent expects one after "error 5": the log ends the line itself. */
  KVRXDebug_Write(KVRXDEBUG_ERROR, L"%s: error %d", L"debug_log", 5);
  KVRXDebug_Write(KVRXDEBUG_DEBUG, L"%s: debug %S\n", L"debug_log", "narrow");
  exit(0); /* the library closes its file on the way out */
}

int main(void) {
  const char* home = getenv("HOME");
  CHECK(home != NULL);
  if (home == NULL) {
    return 1;
  }
  char folder[4096];
  snprintf(folder, sizeof(folder), "%s/Documents/QORLogs", home);
  /* Clears old logs before the fork, so that the single file counted afterwards is the child's. */
  ScanFolder(folder, 1, NULL, 0);

  const pid_t pid = fork();
  if (pid == 0) {
    Child();
  }
  int status = 0;
  /* The pid test comes first because waitpid(-1) would wait for any child after a failed fork. */
  CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char path[4096] = "";
  CHECK(ScanFolder(folder, 0, path, sizeof(path)) == 1);
  FILE* f = fopen(path, "rb");
  CHECK(f != NULL);
  if (f == NULL) {
    return 1;
  }
  static char text[65536];
  /* One byte is held back for the terminator that the string searches need. */
  const size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = '\0';

  int year, month, day, hour, minute, second, milli;
  char tag[6];
  /* Seven numbers and the tag make 8 conversions. %5c keeps the padding blank of "INFO " but adds
     no terminator, hence the comparison of exactly 5 characters. */
  CHECK(sscanf(text, "%4d/%2d/%2d %2d:%2d:%2d.%3d, %5c, ", &year, &month, &day, &hour, &minute, &second, &milli, tag) ==
        8);
  CHECK(strncmp(tag, "INFO ", 5) == 0);
  CHECK(strstr(text, ", INFO , KVRXDebug_EnableLevel: kavrixcore version 2.0.8\n") != NULL);
  CHECK(strstr(text, ", INFO , KVRXDebug_EnableLevel: Level 32, Enabled: YES\n") != NULL);
  CHECK(strstr(text, ", INFO , KVRXDebug_EnableLevel: FITS Support Included: YES\n") != NULL);
  CHECK(strstr(text, ", TRACE, debug_log: writing /data/caf\xc3\xa9.fits\n") != NULL);
  CHECK(strstr(text, "register line") == NULL);
  CHECK(strstr(text, ", ERROR, debug_log: error 5\n") != NULL);
  CHECK(strstr(text, ", DEBUG, debug_log: debug narrow\n") != NULL);
  const char* closed = strstr(text, "\n\nFile Closed (Shutting Down) at ");
  CHECK(closed != NULL);
  if (closed != NULL) {
    /* The date differs in each run but its width does not, so equal lengths show a full time stamp
       with nothing written after it. */
    CHECK(strlen(closed) == strlen("\n\nFile Closed (Shutting Down) at 2026/01/01 00:00:00.000\n"));
  }
  if (failures != 0) {
    fprintf(stderr, "log file %s:\n%s\n", path, text);
  }
  return failures == 0 ? 0 : 1;
}
