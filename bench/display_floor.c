/* display_floor: the cheapest CGI program that holds the two conversations
   of "/Display" (the mailbox display page) with the manager server, in the
   program's order and with its lines:

     receive port: greeting; "auth cram-md5", "334 <challenge>", the CRAM-MD5
       answer, "235 ..."; "ACI <mailbox>", "250 ... [n]" and the n bytes of
       the account file; "quit", then read until the server closes;
     client port: greeting; the same logon ("+ <challenge>", "+OK ...");
       "STAT <mailbox>" (the logon user is a manager; "STAT" alone for the
       mailbox's own user), "+OK <messages> <bytes>"; "quit", then read
       until the server closes.

   Then it writes a page of PAGE_BYTES bytes (the size of the program's
   answer) with one write, no template. The CRAM-MD5 digest is OpenSSL's
   HMAC-MD5; every line goes out in one write. Static C, blocking sockets,
   no parsing beyond the line ends, the challenge and the byte count.

   Environment, as a web server would pass CGI variables: RECEIVE_PORT and
   CLIENT_PORT (address 127.0.0.1), DISPLAY_USER and DISPLAY_PASSWORD (the
   logon), DISPLAY_MAILBOX, PAGE_BYTES. */
/* HMAC_CTX and EVP_MD_meth_new are marked deprecated in OpenSSL 3 but are
   what keeps the digest off the provider machinery (see HmacMd5). */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct {
  int fd;
  char buffer[16384];
  size_t have; /* bytes in buffer */
  size_t used; /* of which already taken */
} Link;

static int Connect(Link* link, int port) {
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  link->have = link->used = 0;
  link->fd = socket(AF_INET, SOCK_STREAM, 0);
  return link->fd >= 0 && connect(link->fd, (struct sockaddr*)&address, sizeof address) == 0 ? 0
                                                                                             : -1;
}

/* The next line without its CR LF, NUL-terminated in place; NULL when the
   server closed first or the line does not fit. */
static char* ReadLine(Link* link) {
  for (;;) {
    char* start = link->buffer + link->used;
    char* end = memchr(start, '\n', link->have - link->used);
    if (end != NULL) {
      link->used = (size_t)(end - link->buffer) + 1;
      if (end > start && end[-1] == '\r') --end;
      *end = '\0';
      return start;
    }
    if (link->used > 0) {
      memmove(link->buffer, start, link->have - link->used);
      link->have -= link->used;
      link->used = 0;
    }
    if (link->have == sizeof link->buffer) return NULL;
    ssize_t n = read(link->fd, link->buffer + link->have, sizeof link->buffer - link->have);
    if (n <= 0) return NULL;
    link->have += (size_t)n;
  }
}

/* Takes `count` bytes (what is buffered first, then from the socket). */
static int ReadBytes(Link* link, long count) {
  size_t buffered = link->have - link->used;
  if ((size_t)count <= buffered) {
    link->used += (size_t)count;
    return 0;
  }
  count -= (long)buffered;
  link->have = link->used = 0;
  while (count > 0) {
    size_t want = (size_t)count < sizeof link->buffer ? (size_t)count : sizeof link->buffer;
    ssize_t n = read(link->fd, link->buffer, want);
    if (n <= 0) return -1;
    count -= n;
  }
  return 0;
}

/* The line and its CR LF in one write. */
static int SendLine(Link* link, const char* line) {
  char wire[1024];
  size_t length = strlen(line);
  if (length + 2 > sizeof wire) return -1;
  memcpy(wire, line, length);
  memcpy(wire + length, "\r\n", 2);
  return write(link->fd, wire, length + 2) == (ssize_t)(length + 2) ? 0 : -1;
}

/* "quit", then everything the server sends up to its close. */
static void Quit(Link* link) {
  if (SendLine(link, "quit") == 0) {
    while (read(link->fd, link->buffer, sizeof link->buffer) > 0) {
    }
  }
  close(link->fd);
}

static int Md5Init(EVP_MD_CTX* context) { return MD5_Init(EVP_MD_CTX_md_data(context)); }
static int Md5Update(EVP_MD_CTX* context, const void* data, size_t count) {
  return MD5_Update(EVP_MD_CTX_md_data(context), data, count);
}
static int Md5Final(EVP_MD_CTX* context, unsigned char* digest) {
  return MD5_Final(digest, EVP_MD_CTX_md_data(context));
}

/* OpenSSL's HMAC over OpenSSL's MD5. HMAC() and EVP_md5() would fetch both
   from the default provider, and OpenSSL 3 builds every digest and MAC of
   it on the first fetch: 0.8 M instructions with every loading switched off
   (4.6 M with none), more than the whole "/Display" request. A digest made
   with EVP_MD_meth_new takes the direct path. */
static int HmacMd5(const char* key, const unsigned char* text, size_t length, unsigned char* digest,
                   unsigned int* digest_length) {
  static EVP_MD* md5;
  if (md5 == NULL) {
    md5 = EVP_MD_meth_new(NID_md5, NID_undef);
    if (md5 == NULL || !EVP_MD_meth_set_result_size(md5, MD5_DIGEST_LENGTH) ||
        !EVP_MD_meth_set_input_blocksize(md5, MD5_CBLOCK) ||
        !EVP_MD_meth_set_app_datasize(md5, sizeof(MD5_CTX)) ||
        !EVP_MD_meth_set_init(md5, Md5Init) || !EVP_MD_meth_set_update(md5, Md5Update) ||
        !EVP_MD_meth_set_final(md5, Md5Final)) {
      return -1;
    }
  }
  HMAC_CTX* context = HMAC_CTX_new();
  int ok = context != NULL && HMAC_Init_ex(context, key, (int)strlen(key), md5, NULL) &&
           HMAC_Update(context, text, length) && HMAC_Final(context, digest, digest_length);
  HMAC_CTX_free(context);
  return ok ? 0 : -1;
}

/* CRAM-MD5: "auth cram-md5", the challenge after the first blank of the
   answer, Base64 of "<user, lower case> <hex HMAC-MD5 of the challenge>". */
static int Logon(Link* link, const char* user, const char* password) {
  if (SendLine(link, "auth cram-md5") != 0) return -1;
  char* line = ReadLine(link);
  char* encoded = line == NULL ? NULL : strchr(line, ' ');
  if (encoded == NULL) return -1;
  ++encoded;
  size_t encoded_length = strlen(encoded);
  unsigned char challenge[512];
  if (encoded_length == 0 || encoded_length % 4 != 0 || encoded_length / 4 * 3 > sizeof challenge) {
    return -1;
  }
  int challenge_length =
      EVP_DecodeBlock(challenge, (const unsigned char*)encoded, (int)encoded_length);
  if (challenge_length < 0) return -1;
  for (size_t i = encoded_length; i > 0 && encoded[i - 1] == '='; --i) --challenge_length;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HmacMd5(password, challenge, (size_t)challenge_length, digest, &digest_length) != 0) {
    return -1;
  }
  char answer[300];
  size_t at = 0;
  for (const char* c = user; *c != '\0' && at < 200; ++c) answer[at++] = (char)tolower(*c);
  answer[at++] = ' ';
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < digest_length; ++i) {
    answer[at++] = kHex[digest[i] >> 4];
    answer[at++] = kHex[digest[i] & 15];
  }
  char answer64[420];
  EVP_EncodeBlock((unsigned char*)answer64, (const unsigned char*)answer, (int)at);
  if (SendLine(link, answer64) != 0) return -1;
  line = ReadLine(link);
  return line != NULL && (line[0] == '2' || line[0] == '+') ? 0 : -1;
}

/* Connects, reads the greeting, logs on, sends `command` and returns the
   first line of the reply (NULL on any failure). */
static const char* Ask(Link* link, int port, const char* user, const char* password,
                       const char* command) {
  if (Connect(link, port) != 0 || ReadLine(link) == NULL || Logon(link, user, password) != 0 ||
      SendLine(link, command) != 0) {
    return NULL;
  }
  return ReadLine(link);
}

/* Receive port: the account file of `mailbox`. */
static int FetchAccountFile(int port, const char* user, const char* password, const char* mailbox) {
  static Link link;
  char command[300];
  snprintf(command, sizeof command, "ACI %s", mailbox);
  const char* reply = Ask(&link, port, user, password, command);
  const char* count = reply == NULL ? NULL : strchr(reply, '[');
  if (reply == NULL || reply[0] != '2' || count == NULL || ReadBytes(&link, atol(count + 1)) != 0) {
    return -1;
  }
  Quit(&link);
  return 0;
}

/* Client port: the waiting-message count of `mailbox` ("STAT" alone when
   the logon user is not a manager). */
static int WaitingMessages(int port, const char* user, const char* password, const char* mailbox) {
  static Link link;
  char command[300];
  if (strncasecmp(user, "manager", 7) == 0) {
    snprintf(command, sizeof command, "STAT %s", mailbox);
  } else {
    strcpy(command, "STAT");
  }
  const char* reply = Ask(&link, port, user, password, command);
  if (reply == NULL || reply[0] != '+') return -1;
  Quit(&link);
  return 0;
}

/* One write of `size` bytes: the CGI header and a body of filler. */
static int WritePage(long size) {
  static const char kHead[] = "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n";
  const long head = (long)sizeof kHead - 1;
  if (size < head || size > (1L << 20)) return -1;
  char* page = malloc((size_t)size);
  if (page == NULL) return -1;
  memcpy(page, kHead, (size_t)head);
  memset(page + head, 'x', (size_t)(size - head));
  int written = write(1, page, (size_t)size) == (ssize_t)size ? 0 : -1;
  free(page);
  return written;
}

int main(void) {
  const char* receive_port = getenv("RECEIVE_PORT");
  const char* client_port = getenv("CLIENT_PORT");
  const char* user = getenv("DISPLAY_USER");
  const char* password = getenv("DISPLAY_PASSWORD");
  const char* mailbox = getenv("DISPLAY_MAILBOX");
  const char* page_bytes = getenv("PAGE_BYTES");
  if (!receive_port || !client_port || !user || !password || !mailbox || !page_bytes) return 2;
  /* No configuration file, error texts or name tables to load, and nothing
     to free at exit: the process ends there. */
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                          OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_ATEXIT,
                      NULL);
  if (FetchAccountFile(atoi(receive_port), user, password, mailbox) != 0 ||
      WaitingMessages(atoi(client_port), user, password, mailbox) != 0) {
    return 1;
  }
  return WritePage(atol(page_bytes));
}
