/* The one-process floor of a compressed relay post: what any implementation
 * must at least do. Reads the body from standard input, Base64-decodes the
 * text after the first "]" (skipping blanks and line breaks), inflates it in
 * pieces of at most 4096 bytes up to the stated length, and percent-decodes
 * the result. Prints the decoded size. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static int b64(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static int hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(void) {
  size_t cap = 1 << 20, size = 0;
  char *body = malloc(cap);
  size_t n;
  while ((n = fread(body + size, 1, cap - size, stdin)) > 0) {
    size += n;
    if (size == cap) body = realloc(body, cap *= 2);
  }
  char *open = memchr(body, '[', size), *close = open ? memchr(open, ']', size - (open - body)) : 0;
  if (!close) return 1;
  size_t length = strtoull(open + 1, 0, 10);
  unsigned char *bytes = malloc(size);
  size_t nbytes = 0;
  unsigned value = 0;
  int bits = 0;
  for (char *p = close + 1; p < body + size; ++p) {
    int v = b64((unsigned char)*p);
    if (v < 0) continue;
    value = value << 6 | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[nbytes++] = (unsigned char)(value >> bits);
    }
  }
  free(body);
  unsigned char *out = malloc(length + 1);
  size_t produced = 0;
  z_stream z;
  memset(&z, 0, sizeof z);
  inflateInit(&z);
  z.next_in = bytes;
  z.avail_in = (uInt)nbytes;
  while (produced < length) {
    size_t ask = length - produced < 4096 ? length - produced : 4096;
    z.next_out = out + produced;
    z.avail_out = (uInt)ask;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += ask - z.avail_out;
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  free(bytes);
  char *decoded = malloc(produced + 1);
  size_t m = 0;
  for (size_t i = 0; i < produced; ++i) {
    int h, l;
    if (out[i] == '%' && i + 2 < produced && (h = hex(out[i + 1])) >= 0 &&
        (l = hex(out[i + 2])) >= 0 && h * 16 + l) {
      decoded[m++] = (char)(h * 16 + l);
      i += 2;
    } else {
      decoded[m++] = (char)out[i];
    }
  }
  printf("%zu\n", m);
  free(out);
  free(decoded);
  return 0;
}
