// The text helpers that read what servers and clients send: FTP passive
// addresses and mode texts, URL coding, path normalising, HTML escaping,
// command lines, and template variables.
//
// Properties:
//  - a passive address and a mode text written back read the same;
//  - decoding an encoded text gives the text back, and encoding leaves no
//    blank, quote or control byte;
//  - a normalised path begins with '/', keeps no "." or ".." level and no
//    empty level, and normalising it again changes nothing;
//  - escaped HTML holds no markup but the line breaks it adds, and the
//    path links hold no markup but their own;
//  - command-line words keep their limit;
//  - substituting with no values known only removes.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "filebuf.h"
#include "fuzz_support.h"
#include "mem.h"
#include "misc.h"

namespace {

using HeapText = std::unique_ptr<char, XFree>;

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        n++;
    return n;
}

void check_html(const std::string &in, int flags, int linelength) {
    HeapText html(string_to_html(in.c_str(), flags, linelength));
    std::string out = html.get();
    for (size_t at; (at = out.find("<br>")) != std::string::npos;) out.erase(at, 4);
    FUZZ_CHECK(out.find_first_of("<>\"") == std::string::npos,
               "markup left in escaped HTML: " + fuzz_show(html.get()));
    for (size_t at = out.find('&'); at != std::string::npos; at = out.find('&', at + 1)) {
        bool entity = false;
        for (const char *e : {"&quot;", "&lt;", "&gt;", "&amp;", "&nbsp;"})
            if (out.compare(at, strlen(e), e) == 0) entity = true;
        FUZZ_CHECK(entity, "a bare '&' in escaped HTML: " + fuzz_show(html.get()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    std::string in(reinterpret_cast<const char *>(data), size);
    in.resize(strnlen(in.c_str(), in.size()));
    const char *text = in.c_str();

    std::unique_ptr<sockaddr_in, XFree> sa(ftpport_parse(text));
    if (sa != nullptr) {
        HeapText written(ftpport_create(sa.get()));
        std::unique_ptr<sockaddr_in, XFree> again(ftpport_parse(written.get()));
        FUZZ_CHECK(again != nullptr && again->sin_addr.s_addr == sa->sin_addr.s_addr &&
                       again->sin_port == sa->sin_port,
                   "the passive address " + fuzz_show(written.get()) + " reads otherwise");
    }

    unsigned mode = mode_parse(text);
    HeapText mode_text(mode_create(mode));
    FUZZ_CHECK(mode_parse(mode_text.get()) == mode, "mode text " + fuzz_show(mode_text.get()));

    HeapText encoded(url_encode(text, in.size()));
    FUZZ_CHECK(strpbrk(encoded.get(), " \"'<>\r\n\t") == nullptr,
               "encoding left " + fuzz_show(encoded.get()));
    HeapText decoded(url_decode(encoded.get(), strlen(encoded.get())));
    FUZZ_CHECK(in == decoded.get(), "decoding the encoded text gave " + fuzz_show(decoded.get()));
    HeapText plain(url_decode(text, in.size()));
    FUZZ_CHECK(strlen(plain.get()) <= in.size(), "decoding made the text longer");

    HeapText resolved(resolve_path(text));
    if (strchr(text, '/') != nullptr) {
        const std::string r = resolved.get();
        FUZZ_CHECK(!r.empty() && r[0] == '/', "a resolved path " + fuzz_show(r));
        FUZZ_CHECK(
            r.find("//") == std::string::npos && (r + "/").find("/./") == std::string::npos &&
                (r + "/").find("/../") == std::string::npos,
            "a resolved path keeps a level to resolve: " + fuzz_show(r) + " from " + fuzz_show(in));
        HeapText twice(resolve_path(resolved.get()));
        FUZZ_CHECK(r == twice.get(), "resolving again gave " + fuzz_show(twice.get()));
    } else {
        FUZZ_CHECK(in == resolved.get(), "a text without '/' was changed");
    }

    for (int flags : {0, 1, 2, 4, 7}) check_html(in, flags, flags == 1 ? 7 : 0);
    HeapText links(path_to_url(text));
    const std::string l = links.get();
    const size_t anchors = count_of(l, "<a href=\"");
    FUZZ_CHECK(count_of(l, "<") == 2 * anchors && count_of(l, ">") == 2 * anchors &&
                   count_of(l, "\"") == 2 * anchors,
               "path links with markup of the path: " + fuzz_show(l));

    char **words = cmdline_parse(text);
    FUZZ_CHECK(words != nullptr, "no word array");
    for (char **w = words; *w != nullptr; w++) FUZZ_CHECK(strlen(*w) <= 255, "a word over 255");
    array_free(words);

    std::map<std::string, std::string> variables;
    Filebuf fb;
    if (size > 0) FUZZ_CHECK(fb.Add(data, static_cast<int>(size)), "Filebuf::Add");
    variables_parse(variables, &fb);
    FUZZ_CHECK(fb.size <= static_cast<int>(size), "substitution without values made text");
    for (const auto &v : variables) FUZZ_CHECK(v.second.empty(), "a value appeared");
    return 0;
}
