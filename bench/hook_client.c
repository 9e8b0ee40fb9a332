/* The least a hook client can do: connect to 127.0.0.1:PORT, send the hook request with an
 * empty object as its body, read the answer, close. The yardstick for the --hook round trip.
 * Usage: hook_client PORT TOKEN */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
        return 1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char head[512];
    int n = snprintf(head, sizeof head,
        "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "X-Brambletide-Token: %s\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", argv[2]);
    if (write(fd, head, (size_t)n) != n || write(fd, "{}", 2) != 2)
        return 1;
    char answer[64];
    if (read(fd, answer, sizeof answer) < 12 || memcmp(answer, "HTTP/1.1 204", 12) != 0)
        return 1;
    close(fd);
    return 0;
}
