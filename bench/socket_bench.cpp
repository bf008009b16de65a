// Relays one bulk stream through a pair of Sockets on loopback and reports
// the rate and the read calls the relay made per block (sends are not
// counted by the kernel's per-thread figures: strace -c shows them).
//
//   socket_bench [-b snd:rcv] [-s megabytes] [-r bytes_per_second]
//
// -b works as the program's option: buffer sizes for the two directions
// (0 = the system's own, with its autotuning), and a read block of the
// smaller plus one when either exceeds 8192.  -r throttles the relay's
// writes through a LimitGroup, to check the rate it holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "socket.h"

namespace {

struct Endpoints {
    int near = -1;  // connected side
    int far = -1;   // accepted side
};

Endpoints loopback_pair() {
    Endpoints e;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr *)&addr, sizeof addr) != 0 || listen(l, 1) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(l, (sockaddr *)&addr, &len);
    e.near = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(e.near, (sockaddr *)&addr, sizeof addr) != 0) {
        perror("connect");
        exit(1);
    }
    e.far = accept(l, nullptr, nullptr);
    close(l);
    return e;
}

// Half the value, as the network layer sets it (the system doubles it).
void set_buffer(int fd, int option, int value) {
    if (value <= 0) return;
    int half = value / 2;
    setsockopt(fd, SOL_SOCKET, option, &half, sizeof half);
}

// Read system calls made by the calling thread so far.
long long thread_reads() {
    long long reads = 0;
    FILE *f = fopen("/proc/thread-self/io", "r");
    if (f == nullptr) return 0;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "syscr:", 6) == 0) reads = atoll(line + 6);
    fclose(f);
    return reads;
}

bool parse_b(const char *arg) {
    int snd = 0, rcv = 0;
    if (sscanf(arg, "%d:%d", &snd, &rcv) != 2 || snd < 0 || rcv < 0) return false;
    SND_BUF = snd;
    RCV_BUF = rcv;
    if (RCV_BUF > 8192 || SND_BUF > 8192) BLOCKSIZE = (SND_BUF < RCV_BUF ? SND_BUF : RCV_BUF) + 1;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long long megabytes = 4096;
    long long rate = 0;
    SND_BUF = RCV_BUF = 0;
    int opt;
    while ((opt = getopt(argc, argv, "b:s:r:")) != -1) {
        if (opt == 'b' && parse_b(optarg)) continue;
        if (opt == 's' && (megabytes = atoll(optarg)) > 0) continue;
        if (opt == 'r' && (rate = atoll(optarg)) > 0) continue;
        fprintf(stderr, "usage: %s [-b snd:rcv] [-s megabytes] [-r bytes_per_second]\n", argv[0]);
        return 2;
    }
    const long long total = megabytes * 1000000;

    // source -> [relay in | relay out] -> sink, client-to-server direction:
    // the relay's inbound socket is accepted like a client's, its outbound
    // one connected like a server's.
    Endpoints in = loopback_pair();
    Endpoints out = loopback_pair();
    set_buffer(in.far, SO_RCVBUF, SND_BUF);
    set_buffer(in.far, SO_SNDBUF, RCV_BUF);
    set_buffer(out.near, SO_SNDBUF, SND_BUF);
    set_buffer(out.near, SO_RCVBUF, RCV_BUF);

    std::thread source([fd = in.near, total] {
        std::vector<char> block(1 << 20, 'v');
        long long sent = 0;
        while (sent < total) {
            size_t n = (size_t)std::min<long long>((long long)block.size(), total - sent);
            ssize_t r = write(fd, block.data(), n);
            if (r <= 0) break;
            sent += r;
        }
        close(fd);
    });
    long long received = 0;
    std::thread sink([fd = out.far, &received] {
        std::vector<char> block(1 << 20);
        for (;;) {
            ssize_t r = read(fd, block.data(), block.size());
            if (r <= 0) break;
            received += r;
        }
        close(fd);
    });

    auto start = std::chrono::steady_clock::now();
    long long blocks = 0, reads0 = 0, reads1 = 0;
    {
        Socket from(in.far);
        Socket to(out.near);
        LimitGroup *group = nullptr;
        if (rate > 0) {
            group = new LimitGroup((uint32_t)rate);
            to.SetRate(nullptr, group);
            LimitGroup::Release(group);
        }
        std::vector<char> buf((size_t)BLOCKSIZE);
        reads0 = thread_reads();
        for (;;) {
            int r = from.Read(buf.data(), BLOCKSIZE);
            if (r <= 0) break;
            blocks++;
            if (to.Write(buf.data(), r) == -1) break;
        }
        to.Flush();
        reads1 = thread_reads();
    }
    source.join();
    sink.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    printf("-b %d:%d  block %d bytes  relayed %lld bytes in %lld blocks, %.2f s\n", SND_BUF, RCV_BUF,
           BLOCKSIZE, received, blocks, secs);
    printf("%.0f MB/s\n", (double)received / 1e6 / secs);
    if (blocks > 0)
        printf("read calls per block: %.3f\n", (double)(reads1 - reads0) / (double)blocks);
    return received == total ? 0 : 1;
}
