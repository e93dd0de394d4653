/* status_floor: the cheapest CGI program that holds the two conversations
   of "/Status" with the manager server: on the receive port and then on the
   client port, read the greeting, send "status", read the lines up to ".",
   send "quit" and read to the close; then print a 100-byte page. Static C,
   blocking sockets, no parsing beyond finding the ends. Measured beside
   "/Status", it shows what the round trips themselves cost.

   The ports come from the environment, as a web server would pass its
   CGI variables: RECEIVE_PORT and CLIENT_PORT (address 127.0.0.1). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Reads until `end` has been seen at the end of what came (or the peer
   closes, for an empty `end`). */
static int ReadUntil(int fd, const char* end) {
  char buffer[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + have, sizeof buffer - have - 1);
    if (n <= 0) return *end == '\0' ? 0 : -1;
    have += (size_t)n;
    buffer[have] = '\0';
    if (*end != '\0' && have >= strlen(end) && strcmp(buffer + have - strlen(end), end) == 0) {
      return 0;
    }
    if (have > sizeof buffer / 2) have = 0;
  }
}

static int Converse(int port, const char* status_end) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  if (ReadUntil(fd, "\r\n") != 0) return -1;
  if (write(fd, "status\r\n", 8) != 8 || ReadUntil(fd, status_end) != 0) return -1;
  if (write(fd, "quit\r\n", 6) != 6) return -1;
  ReadUntil(fd, "");
  close(fd);
  return 0;
}

int main(void) {
  const char* receive_port = getenv("RECEIVE_PORT");
  const char* client_port = getenv("CLIENT_PORT");
  if (receive_port == NULL || client_port == NULL) return 2;
  if (Converse(atoi(receive_port), "\r\n.\r\n") != 0 ||
      Converse(atoi(client_port), "\r\n.\r\n") != 0) {
    return 1;
  }
  static const char page[] =
      "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n"
      "<html><body><p>Services are running as expected.</p></body></html>";
  return write(1, page, sizeof page - 1) == (ssize_t)(sizeof page - 1) ? 0 : 1;
}
