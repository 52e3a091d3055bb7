/* The camera API as an application sees it: only the public header and the
 * shared library. The calls run in a child process so that the log file is
 * complete (closed at exit) when the parent reads it. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

/* Runs in the forked process and returns its failure count, which becomes the exit status; the
   parent's own counter does not see these failures. */
static int child(void) {
  wchar_t version[3];
  wchar_t full[32];
  CHECK(KVRXCam_GetAPIVersion(full, 32) == 0);
  CHECK(wcscmp(full, L"2.0.8") == 0);
  /* The capacity includes the terminating null: with room for 3, "2.0.8" is cut to "2." and the
     call still succeeds. */
  CHECK(KVRXCam_GetAPIVersion(version, 3) == 0);
  CHECK(wcscmp(version, L"2.") == 0);
  CHECK(KVRXCam_GetAPIVersion(version, 0) == -1);
  CHECK(KVRXCam_GetAPIVersion(NULL, 3) == -1);

  /* Must come before the calls below, since the parent looks for their ENTERED and LEAVING lines
     in the log. */
  CHECK(KVRXDebug_EnableLevel(true, 32) == 0);
  uint32_t value = 0;
  CHECK(KVRXCmd_ReadReg(0x1234, 5, &value) == -1);
  /* The handle -1 is logged in hexadecimal, which is the 0xffffffff the parent searches for. */
  CHECK(KVRXCmd_WriteReg(-1, 9, 0, 0xFFFFFFFFu) == -1);
  device_version_info_t ver;
  CHECK(KVRXCam_GetDeviceVersion(0x100, &ver) == -1);
  /* Closing an unknown handle succeeds, unlike the reads and writes above. */
  CHECK(KVRXCam_Close(0x777) == 0);
  /* Each wide \x00e9 has to arrive in the file as the two UTF-8 bytes c3 a9. */
  KVRXDebug_Write(32, L"path check: %s\n", L"/tmp/\x00e9t\x00e9/cam\x00e9ra.raw");
  return failures;
}

/* Returns the log as text that the caller frees, or NULL when the folder, a matching file or the
   memory is missing. */
static char* read_log(void) {
  const char* home = getenv("HOME");
  char dir[1024];
  snprintf(dir, sizeof dir, "%s/Documents/QORLogs", home ? home : ".");
  DIR* d = opendir(dir);
  if (d == NULL) return NULL;
  struct dirent* e;
  char path[2048] = {0};
  while ((e = readdir(d)) != NULL) {
    if (strncmp(e->d_name, "Log_", 4) == 0) snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
  }
  closedir(d);
  if (path[0] == 0) return NULL;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The extra zeroed byte ends the text for strstr; a short read empties it, so the searches fail
     instead of running on part of a log. */
  char* text = calloc((size_t)n + 1, 1);
  if (text != NULL && fread(text, 1, (size_t)n, f) != (size_t)n) text[0] = 0;
  fclose(f);
  return text;
}

int main(void) {
  pid_t pid = fork();
  if (pid == 0) exit(child()); /* exit, not _exit: the log closes at exit */
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char* log = read_log();
  CHECK(log != NULL);
  if (log != NULL) {
    CHECK(strstr(log, ", TRACE, KVRXCmd_ReadReg: ENTERED: iHandle= 0x1234") != NULL);
    CHECK(strstr(log, ", TRACE, KVRXCmd_ReadReg: LEAVING: iResult= -1") != NULL);
    CHECK(strstr(log, "KVRXCmd_WriteReg: ENTERED: iHandle= 0xffffffff") != NULL);
    CHECK(strstr(log, "KVRXCam_Close: LEAVING") != NULL);
    CHECK(strstr(log, "path check: /tmp/\xc3\xa9t\xc3\xa9/cam\xc3\xa9ra.raw") != NULL);
    free(log);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
