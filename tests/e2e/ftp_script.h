// What the tests' scripted FTP servers answer alike.
#pragma once

#include <memory>
#include <string>

#include "harness.h"

namespace ftp_script {

// Answers a login (anyone), TYPE, CWD (every path ending in "/" is a
// directory) and PASV (a new loopback listener in passive); false for any
// other command, which the server's own script answers.
inline bool answer_common(harness::Link &c, const std::string &cmd, const std::string &arg,
                          std::unique_ptr<harness::Listener> &passive) {
    if (cmd.rfind("USER", 0) == 0) {
        c.send_all("331 password\r\n");
    } else if (cmd.rfind("PASS", 0) == 0) {
        c.send_all("230 in\r\n");
    } else if (cmd.rfind("TYPE", 0) == 0) {
        c.send_all("200 binary\r\n");
    } else if (cmd.rfind("CWD", 0) == 0) {
        c.send_all(!arg.empty() && arg.back() == '/' ? "250 here\r\n" : "550 no directory\r\n");
    } else if (cmd.rfind("PASV", 0) == 0) {
        passive = std::make_unique<harness::Listener>();
        c.send_all("227 Passive (127,0,0,1," + std::to_string(passive->port() / 256) + "," +
                   std::to_string(passive->port() % 256) + ")\r\n");
    } else {
        return false;
    }
    return true;
}

}  // namespace ftp_script
