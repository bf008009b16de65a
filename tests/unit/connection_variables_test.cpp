#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "connection.h"

namespace {

struct ConnFree {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;
using Variables = std::map<std::string, std::string>;

// Requests served one after another on the same thread: each one's
// variables are exactly what it set, whatever the nodes they were kept in
// held before.
TEST(ConnectionVariables, EachRequestHoldsOnlyWhatItSet) {
    const std::string long_value(600, 'v');
    std::map<std::string, std::string> many;
    for (int i = 0; i < 70; i++) many["CLIENT[x-field-" + std::to_string(i) + "]"] = std::to_string(i);

    struct Request {
        const char *what;
        std::map<std::string, std::string> sets;  // what the request sets
        Variables expected;
    };
    const Request requests[] = {
        {"first", {{"IP", "127.0.0.1"}, {"CLIENT[user-agent]", "curl/8"}},
         {{"IP", "127.0.0.1"}, {"CLIENT[user-agent]", "curl/8"}}},
        {"other names, one long value", {{"URL", long_value}, {"HTTP_FILE", "/"}},
         {{"URL", long_value}, {"HTTP_FILE", "/"}}},
        {"more names than are kept", many, many},
        {"after many", {{"IP", "::1"}}, {{"IP", "::1"}}},
        {"nothing set", {}, {}},
    };
    ConnPtr c(connection_new());
    for (const Request &r : requests) {
        for (const auto &[name, value] : r.sets) connection_variable_set(c.get(), name, value);
        EXPECT_EQ(r.expected, c->variables) << r.what;
        static_cast<void>(connection_reset(c.get()));
        EXPECT_TRUE(c->variables.empty()) << r.what;
    }
}

TEST(ConnectionVariables, ASecondSetOfANameReplacesItsValue) {
    ConnPtr c(connection_new());
    // Once with nothing kept, once with the nodes of a request before.
    for (int round = 0; round < 2; round++) {
        connection_variable_set(c.get(), "CLIENT[accept]", "text/html");
        connection_variable_set(c.get(), "PORT", "8080");
        connection_variable_set(c.get(), "CLIENT[accept]", "*/*");
        connection_variable_set(c.get(), "PORT", "");
        EXPECT_EQ((Variables{{"CLIENT[accept]", "*/*"}, {"PORT", ""}}), c->variables) << round;
        static_cast<void>(connection_reset(c.get()));
    }
}

// The nodes one connection leaves are taken by the next one served on the
// thread; the first connection's values never show there.
TEST(ConnectionVariables, AnotherConnectionStartsEmpty) {
    ConnPtr first(connection_new());
    connection_variable_set(first.get(), "USERNAME", "ann");
    connection_variable_set(first.get(), "IP", "127.0.0.7");
    static_cast<void>(connection_reset(first.get()));
    ConnPtr second(connection_new());
    EXPECT_TRUE(second->variables.empty());
    connection_variable_set(second.get(), "IP", "127.0.0.8");
    EXPECT_EQ((Variables{{"IP", "127.0.0.8"}}), second->variables);
    EXPECT_TRUE(first->variables.empty());
}

}  // namespace
