// Test-only record of a program's calls to the platform: when KO_CALLS names a
// file, the seams append one line per call to it, away from the program's own
// output. Each line is written and the file closed at once, so the record is
// whole however the process ends. Only the main thread writes to it (a seam
// keeps another thread's calls until the main thread has seen it end), so
// its order is the main thread's and the same on every run.
#ifndef KO_CALL_RECORD_H
#define KO_CALL_RECORD_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static void ko_record_call(const char *format, ...) {
  const char *path = getenv("KO_CALLS");
  if (path == NULL) return;
  // A record that cannot be written stays short, and the comparison shows it.
  FILE *file = fopen(path, "a");
  if (file == NULL) return;
  va_list args;
  va_start(args, format);
  (void)vfprintf(file, format, args);
  va_end(args);
  (void)fputc('\n', file);
  (void)fclose(file);
}

// puts as a line of the record, its text quoted as C writes it, so that a
// line end in the text does not end the record's line.
static void ko_record_puts(const char *text) {
  char quoted[256];
  size_t n = 0;
  for (const char *c = text; *c != '\0' && n + 2 < sizeof quoted; ++c) {
    if (*c == '\n' || *c == '"' || *c == '\\') quoted[n++] = '\\';
    if (*c == '\n') {
      quoted[n++] = 'n';
    } else {
      quoted[n++] = *c;
    }
  }
  quoted[n] = '\0';
  ko_record_call("puts(\"%s\")", quoted);
}

// A worker thread's calls, kept apart until the main thread has seen that
// worker end and writes them (ko_record_kept). The worker writes them; the
// main thread reads them once its join or wait has seen the worker end. The
// first KO_KEPT_CALLS are kept, the rest counted.
enum { KO_KEPT_CALLS = 8 };
struct ko_kept_call {
  const char *call;
  const void *object;  // named as the record is written
  int returns;         // whether the call returns a result: then rc is it
  int rc;
};
struct ko_kept_calls {
  int count;
  struct ko_kept_call kept[KO_KEPT_CALLS];
};

static void ko_keep_call(struct ko_kept_calls *calls, const char *call, const void *object,
                         int returns, int rc) {
  if (calls->count < KO_KEPT_CALLS) {
    struct ko_kept_call *kept = &calls->kept[calls->count];
    kept->call = call;
    kept->object = object;
    kept->returns = returns;
    kept->rc = rc;
  }
  ++calls->count;
}

// The calls of the worker `thread` (its name in the record), each object
// named by `name`.
static void ko_record_kept(const struct ko_kept_calls *calls, const char *thread,
                           const char *(*name)(const void *)) {
  for (int i = 0; i < calls->count && i < KO_KEPT_CALLS; ++i) {
    const struct ko_kept_call *kept = &calls->kept[i];
    if (kept->returns) {
      ko_record_call("%s: %s(%s) = %d", thread, kept->call, name(kept->object), kept->rc);
    } else {
      ko_record_call("%s: %s(%s)", thread, kept->call, name(kept->object));
    }
  }
  if (calls->count > KO_KEPT_CALLS) {
    ko_record_call("%s: %d calls more", thread, calls->count - KO_KEPT_CALLS);
  }
}

#endif
