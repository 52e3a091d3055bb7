/* The C programs' one check: report the failed condition and count it; each
 * program ends with failures == 0 as its exit status. */
#ifndef KVRX_TESTS_CAPI_CHECK_H
#define KVRX_TESTS_CAPI_CHECK_H

#include <stdio.h>

static int failures = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif
