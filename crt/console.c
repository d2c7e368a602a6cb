// Console output of the project's own run-time: puts and the printf subset
// the programs use (%d and %%). Any other conversion is written as it stands.
// Text goes to the standard output handle with CRLF line ends, as the shared
// run-time writes in text mode. Each call writes its text before it returns.
// A failed write (standard output missing, closed or unwritable) shows only
// in the result; the program goes on.
#include <stdarg.h>
#include <windows.h>

int puts(const char *text);
int printf(const char *format, ...);

typedef struct {
  char bytes[256];
  DWORD used;
  int count;  // characters of text, not counting the CRs added
  BOOL failed;
} Output;

// Field by field: a zeroed buffer would make the compiler call memset, which
// this run-time does not have.
static void start(Output *out) {
  out->used = 0;
  out->count = 0;
  out->failed = FALSE;
}

// A console or pipe may take fewer bytes than asked: the rest is written
// again until all of it is, or a write fails or takes none.
static void flush(Output *out) {
  const char *next = out->bytes;
  DWORD left = out->used;
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), next, left, &written, NULL) || written == 0) {
      out->failed = TRUE;
      break;
    }
    next += written;
    left -= written;
  }
  out->used = 0;
}

static void put(Output *out, char c) {
  if (out->used >= sizeof out->bytes - 1) {  // room for CR LF
    flush(out);
  }
  if (c == '\n') {
    out->bytes[out->used++] = '\r';
  }
  out->bytes[out->used++] = c;
  ++out->count;
}

static void putText(Output *out, const char *text) {
  while (*text) {
    put(out, *text++);
  }
}

static void putInt(Output *out, int value) {
  // The magnitude in unsigned arithmetic: INT_MIN needs no case of its own.
  unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
  char digits[12];
  char *first = digits + sizeof digits - 1;
  *first = '\0';
  do {
    *--first = (char)('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude > 0u);
  if (value < 0) {
    *--first = '-';
  }
  putText(out, first);
}

static int finish(Output *out) {
  flush(out);
  return out->failed ? -1 : out->count;
}

int puts(const char *text) {
  Output out;
  start(&out);
  putText(&out, text);
  put(&out, '\n');
  return finish(&out) < 0 ? -1 : 0;
}

int printf(const char *format, ...) {
  Output out;
  start(&out);
  va_list args;
  va_start(args, format);
  for (const char *p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      putInt(&out, va_arg(args, int));
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      put(&out, '%');
      ++p;
    } else {
      put(&out, *p);
    }
  }
  va_end(args);
  return finish(&out);
}
