// Parsing throughput of the HTML stream on generated pages: a few MB of
// nested markup with links, images, attributes and comments, fed in pieces
// as the HTTP handler's data tap feeds it, with link callbacks registered
// as the prefetcher registers them.
//
//   hstream_bench [-s megabytes] [-p piece_bytes] [-r rounds]
//
// -p 0 feeds each page in one piece, as a buffered body is fed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "hstream.h"

namespace {

int count_link(HTMLStream *, htmlstream_node *, void *arg) {
    ++*static_cast<long *>(arg);
    return 0;
}

long count_nodes(const htmlstream_node *n) {
    long c = 0;
    for (; n != nullptr; n = n->next) c += 1 + count_nodes(n->children);
    return c;
}

std::string make_page(size_t bytes) {
    std::string page = "<!DOCTYPE html>\n<html><head><title>Bench</title>"
                       "<link rel=\"stylesheet\" href=\"/s.css\"></head>\n<body>\n";
    char block[512];
    for (int k = 0; page.size() < bytes; k++) {
        snprintf(block, sizeof block,
                 "<div class=\"item row-%d\" id=\"i%d\"><h2>Title %d</h2>\n"
                 "<p>Some text with <a href=\"/page/%d.html\" title=\"Page %d\">a link</a> and "
                 "<b>bold</b> words &amp; more.</p><!-- item %d -->\n"
                 "<ul><li>one</li><li>two <i>2</i></li></ul>"
                 "<img src=\"/img/%d.png\" alt=\"pic %d\" width=10 height=10><br/></div>\n",
                 k % 7, k, k, k, k, k, k, k);
        page += block;
    }
    page += "</body></html>\n";
    return page;
}

}  // namespace

int main(int argc, char **argv) {
    double megabytes = 4;
    long piece = 8192;
    int rounds = 5;
    int opt;
    while ((opt = getopt(argc, argv, "s:p:r:")) != -1) {
        switch (opt) {
        case 's': megabytes = atof(optarg); break;
        case 'p': piece = atol(optarg); break;
        case 'r': rounds = atoi(optarg); break;
        default:
            fprintf(stderr, "usage: %s [-s megabytes] [-p piece_bytes] [-r rounds]\n", argv[0]);
            return 2;
        }
    }
    if (megabytes <= 0 || megabytes > 1024 || piece < 0 || rounds < 1 || rounds > 1000) {
        fprintf(stderr, "out of range\n");
        return 2;
    }
    const std::string page = make_page(static_cast<size_t>(megabytes * 1e6));
    const size_t step = piece == 0 ? page.size() : static_cast<size_t>(piece);
    double best = 0;
    long links = 0, nodes = 0;
    for (int r = 0; r < rounds; r++) {
        links = 0;
        auto t0 = std::chrono::steady_clock::now();
        {
            HTMLStream stream;
            stream.Callback("a", count_link, &links);
            stream.Callback("img", count_link, &links);
            for (size_t at = 0; at < page.size(); at += step)
                stream.Add(page.data() + at, static_cast<int>(std::min(step, page.size() - at)));
            stream.Add(nullptr, 0);
            nodes = count_nodes(stream.root);
        }  // freeing the tree is part of the cost
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double rate = page.size() / 1e6 / s;
        if (rate > best) best = rate;
    }
    printf("page %.2f MB, pieces of %zu bytes: %ld nodes, %ld link callbacks, best of %d: %.1f MB/s\n",
           page.size() / 1e6, step, nodes, links, rounds, best);
    return 0;
}
