#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mem.h"
#include "url.h"

namespace {

struct UrlFree {
    void operator()(URL *u) const { url_free(u); }
};
using UrlPtr = std::unique_ptr<URL, UrlFree>;

const char *orz(const char *s) { return s != nullptr ? s : "(null)"; }

struct ParseCase {
    const char *in = nullptr;
    bool ok = false;
    const char *protocol = nullptr, *host = nullptr, *path = nullptr;
    int port = 0;
    const char *user = nullptr, *password = nullptr;
};

const ParseCase kParse[] = {
    {"http://BigHost/a#frag", true, "http", "bighost", "/a", 80, nullptr, nullptr},
    {"HTTP://h1:8080", true, "http", "h1", "/", 8080, nullptr, nullptr},
    {"ftp://joe:secret@files.example/pub/", true, "ftp", "files.example", "/pub/", 21, "joe",
     "secret"},
    {"http://joe@h1/", false},
    {"http:/", false},
    {"http:", false},
    {"nocolon", false},
    {"http://h1/a:80/b", true, "http", "h1", "/a:80/b", 80, nullptr, nullptr},
    {"http://h1/a:b", true, "http", "h1", "/a:b", 80, nullptr, nullptr},
    {"https://secure.example/", true, "https", "secure.example", "/", 0, nullptr, nullptr},
    {"http://h1/a b\tc", true, "http", "h1", "/abc", 80, nullptr, nullptr},
    {"http://h1/\x80x\x7f", true, "http", "h1", "/%80x\x7f", 80, nullptr, nullptr},
    {"http://H\x01o st/", true, "http", "host", "/", 80, nullptr, nullptr},
    // Written ports must lie in 1..65535 and end the authority.
    {"http://h1:65535/x", true, "http", "h1", "/x", 65535, nullptr, nullptr},
    {"http://h1:1", true, "http", "h1", "/", 1, nullptr, nullptr},
    {"http://h1:0/", false},
    // 0 is the port of a scheme without a default, as the built text says.
    {"https://h1:0/", true, "https", "h1", "/", 0, nullptr, nullptr},
    {"http://h1:65536/", false},
    {"http://h1:99999999999999999999/", false},
    {"http://h1:80x/", false},
    {"http://h1:-1/", false},
    // An empty port is not written: the scheme's default stays.
    {"http://h1:/p", true, "http", "h1", "/p", 80, nullptr, nullptr},
    // Credentials come from before the '@' of the authority only.
    {"http://u:p@h1:81/x", true, "http", "h1", "/x", 81, "u", "p"},
    {"http://u@h1:81/x", false},
    {"http://:p@h1/", false},
    {"http://u:@h1/", false},
    {"http://h1/mail@x:y", true, "http", "h1", "/mail@x:y", 80, nullptr, nullptr},
};

TEST(Url, ParseTable) {
    for (const ParseCase &tc : kParse) {
        SCOPED_TRACE(tc.in);
        UrlPtr u(url_parse(tc.in));
        ASSERT_EQ(tc.ok, u != nullptr);
        if (!tc.ok) continue;
        EXPECT_STREQ(tc.protocol, u->protocol);
        EXPECT_STREQ(tc.host, u->host);
        EXPECT_STREQ(tc.path, u->path);
        EXPECT_EQ(tc.port, u->port);
        EXPECT_STREQ(orz(tc.user), orz(u->user));
        EXPECT_STREQ(orz(tc.password), orz(u->password));
    }
}

TEST(Url, CredentialLimits) {
    std::string u128(128, 'u'), p200(200, 'p');
    UrlPtr ok(url_parse(("http://" + u128 + ":" + p200 + "@h/").c_str()));
    ASSERT_NE(nullptr, ok);
    EXPECT_EQ(u128, ok->user);
    EXPECT_EQ(std::string(128, 'p'), ok->password);
    UrlPtr too_long(url_parse(("http://" + u128 + "u:p@h/").c_str()));
    EXPECT_EQ(nullptr, too_long);
}

TEST(Url, CreateWritesPortAndNoCredentials) {
    UrlPtr u(url_parse("http://BigHost/a#frag"));
    ASSERT_NE(nullptr, u);
    std::unique_ptr<char, XFree> text(url_create(u.get()));
    EXPECT_STREQ("http://bighost:80/a", text.get());

    UrlPtr c(url_parse("ftp://joe:secret@h/pub/"));
    ASSERT_NE(nullptr, c);
    std::unique_ptr<char, XFree> t2(url_create(c.get()));
    EXPECT_STREQ("ftp://h:21/pub/", t2.get());
}

// The text that keys the cache names the same URL when read back, also
// for a scheme without a default port, whose port is written as 0.
TEST(Url, CreatedTextParsesBack) {
    const char *const kTexts[] = {"http://h1/a", "https://secure.example/x", "gopher://h:/p",
                                  "ftp://u:p@h:2121/d/"};
    for (const char *in : kTexts) {
        SCOPED_TRACE(in);
        UrlPtr u(url_parse(in));
        ASSERT_NE(nullptr, u);
        std::unique_ptr<char, XFree> text(url_create(u.get()));
        UrlPtr back(url_parse(text.get()));
        ASSERT_NE(nullptr, back) << text.get();
        EXPECT_TRUE(urlcmp(u.get(), back.get()));
        std::unique_ptr<char, XFree> again(url_create(back.get()));
        EXPECT_STREQ(text.get(), again.get());
    }
}

TEST(Url, LongPathsSurviveWhole) {
    // Two URLs that differ only after 2047 characters must stay different.
    std::string base = "http://h/" + std::string(3000, 'a');
    UrlPtr a(url_parse((base + "1").c_str()));
    UrlPtr b(url_parse((base + "2").c_str()));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(3002u, std::string(a->path).size());
    EXPECT_FALSE(urlcmp(a.get(), b.get()));
    std::unique_ptr<char, XFree> ta(url_create(a.get())), tb(url_create(b.get()));
    EXPECT_STRNE(ta.get(), tb.get());
}

TEST(Url, CompareTable) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"http://u:p@h/x", "http://h/x", true},
        {"http://u:p@h/x", "http://v:p@h/x", false},
        {"http://u:p@h/x", "http://u:q@h/x", false},
        {"HTTP://H/x", "http://h/x", true},
        {"http://h/x", "http://h/X", false},
        {"http://h/x", "http://h:81/x", false},
        {"http://h/x", "http://h:80/x", true},
        {"http://h/x", "ftp://h:80/x", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.a) + " vs " + tc.b);
        UrlPtr a(url_parse(tc.a)), b(url_parse(tc.b));
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(tc.same, urlcmp(a.get(), b.get()));
        EXPECT_EQ(tc.same, urlcmp(b.get(), a.get()));
    }
}

TEST(Url, PathFixAndStrip) {
    struct Case {
        const char *in, *fixed;
    } cases[] = {
        {"/a b#c d", "/ab"},
        {"/\x01x\x1f\xffy", "/x%FFy"},
        {"#all", ""},
        {"/plain", "/plain"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        std::unique_ptr<char, XFree> f(url_path_fix(tc.in));
        EXPECT_STREQ(tc.fixed, f.get());
    }
    char text[] = " a\tb\x80\xfe c ";
    EXPECT_STREQ("abc", url_strip(text));
}

// One spelling per resource: what a filter pattern, the cache key and the
// server read is the same whichever way the client wrote the path.
TEST(Url, PathFixWritesOneSpelling) {
    struct Case {
        const char *in, *fixed;
    } cases[] = {
        // Encoded unreserved characters are written plain, in the query too.
        {"/%61ds/x", "/ads/x"},
        {"/%41%7a%30%2D%2e%5F%7E", "/Az0-._~"},
        {"/p?q=%6b%65y", "/p?q=key"},
        // Other escapes keep their meaning, in upper case.
        {"/a%2fb", "/a%2Fb"},
        {"/a%2Fb%3f%25%20", "/a%2Fb%3F%25%20"},
        {"/%00", "/%00"},
        // Bytes of 128 and more are encoded, never dropped.
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/q?n=\xe2\x82\xac", "/q?n=%E2%82%AC"},
        // A '%' that starts no escape stays, and no escape is made with it.
        {"/100%", "/100%"},
        {"/%zz%4", "/%zz%4"},
        {"/%%341", "/%%341"},
        {"/%4%31", "/%4%31"},
        {"/%%6a", "/%j"},
        {"/%%61%62", "/%%61b"},
        // Blanks are gone before escapes are read, as the server would
        // read what is left.
        {"/%6 1", "/a"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.in);
        std::unique_ptr<char, XFree> f(url_path_fix(tc.in));
        EXPECT_STREQ(tc.fixed, f.get());
        std::unique_ptr<char, XFree> again(url_path_fix(f.get()));
        EXPECT_STREQ(f.get(), again.get()) << "not the same when cleaned twice";
    }
    UrlPtr u(url_parse("http://h/%7Ejoe/caf\xc3\xa9"));
    ASSERT_NE(nullptr, u);
    EXPECT_STREQ("/~joe/caf%C3%A9", u->path);
}

}  // namespace
