// The baseline for the local services: accept, one read, one fixed reply,
// close, on 127.0.0.1, one connection at a time, with nothing else around it.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Without this a client that hangs up early could end the whole server through the signal; a
    // failed write now just returns an error.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The server closes each connection first, so old ones linger in TIME_WAIT on its port; with
    // this option a restart can bind that port at once.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::perror("bind");
        return 1;
    }
    // Content-Length must equal the body's byte count: the JSON below is 55 bytes, and a changed
    // body needs a new number. The `sizeof kReply - 1` at the send drops the literal's closing
    // NUL.
    static const char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 55\r\nConnection: close\r\n\r\n"
        "{\"expired\":false,\"expires_at_epoch\":null,\"status\":\"ok\"}";
    char buf[8192];
    while (true) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A client that closes without sending gives 0 here and gets no reply.
        if (::recv(c, buf, sizeof buf, 0) > 0) (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ::close(c);
    }
}
