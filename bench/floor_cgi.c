/* The floor: the cheapest CGI program there is. Built with -static, it
   prints a 100-byte page with one write and exits. */
#include <unistd.h>

static const char kPage[] =
    "Content-Type: text/html\r\nContent-Length: 53\r\n\r\n"
    "<html><body>floor page, a hundred bytes</body></html>";

int main(void) { return write(1, kPage, sizeof kPage - 1) == (ssize_t)(sizeof kPage - 1) ? 0 : 1; }
