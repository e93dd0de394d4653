/* A minimal SMTP sink for the relay benchmark: 127.0.0.1:PORT, one
 * connection at a time, every command answered with success, the message
 * read and thrown away. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void say(int fd, const char *s) { (void)!write(fd, s, strlen(s)); }

static void session(int fd) {
  static char buf[1 << 16];
  char line[1024];
  size_t used = 0;
  int in_data = 0;
  /* The last five bytes seen in data mode, compared against the end marker. */
  char tail[5] = {0};
  say(fd, "220 sink ESMTP\r\n");
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (in_data) {
        memmove(tail, tail + 1, 4);
        tail[4] = c;
        if (memcmp(tail, "\r\n.\r\n", 5) == 0) {
          in_data = 0;
          say(fd, "250 accepted\r\n");
        }
        continue;
      }
      /* A longer line is cut at 1023 bytes but still ends at its newline. */
      if (used < sizeof line - 1) line[used++] = c;
      if (c != '\n') continue;
      line[used] = 0;
      used = 0;
      if (!strncasecmp(line, "DATA", 4)) {
        in_data = 1;
        /* Starting from CR LF lets a message that is only ".\r\n" end at once. */
        memcpy(tail, "\0\0\0\r\n", 5);
        say(fd, "354 go\r\n");
      } else if (!strncasecmp(line, "QUIT", 4)) {
        say(fd, "221 bye\r\n");
        return;
      } else {
        say(fd, "250 ok\r\n");
      }
    }
  }
}

int main(int argc, char **argv) {
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((unsigned short)atoi(argc > 1 ? argv[1] : "2525"));
  if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 8)) return 1;
  for (;;) {
    int fd = accept(s, 0, 0);
    if (fd < 0) continue;
    session(fd);
    close(fd);
  }
}
