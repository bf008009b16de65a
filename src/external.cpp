#include "external.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "processors.h"
#include "profiles.h"

ExternalSection *external_section = nullptr;

namespace {

std::atomic<int> time_limit{EXTERNAL_TIMEOUT};
std::atomic<int> output_cap{EXTERNAL_OUTPUT_MAX};

// Milliseconds after a killed program is given to disappear: SIGKILL cannot
// be caught, so only a process stuck in the kernel takes longer.
constexpr int64_t REAP_AFTER_KILL_MS = 5000;

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ != -1) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct ArrayFree {
    void operator()(char **array) const { array_free(array); }
};

// Where the program may be, in the order execvp would try: the name itself
// when it holds a slash, else each directory of the search path (an empty
// entry meaning the current directory).
std::vector<std::string> program_candidates(const char *name, const CONNECTION_T *conn) {
    if (strchr(name, '/') != nullptr) return {name};
    std::string search;
    bool own_path = false;
    if (conn != nullptr) {
        auto it = conn->variables.find("PATH");
        if (it != conn->variables.end()) {
            search = it->second;
            own_path = true;
        }
    }
    if (!own_path) {
        char buf[1024] = "";
        size_t n = confstr(_CS_PATH, buf, sizeof buf);
        search = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
    }
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        size_t length = end == std::string::npos ? std::string::npos : end - start;
        std::string dir = search.substr(start, length);
        out.push_back(dir.empty() ? std::string(name) : dir + "/" + name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The child between fork and exec.  Another thread may have held the
// allocator's or any library's lock at the fork, so only system calls run
// here; everything was prepared by the parent.
[[noreturn]] void child_exec(int in_fd, int out_fd, char *const *argv, char *const *envp,
                             const char *const *paths, int max_fd) {
    // Its own process group, so that a program stopped for taking too long
    // goes with whatever it started.
    setpgid(0, 0);
    // The pipe ends may sit on 0 or 1 when the daemon closed its standard
    // descriptors: lift both out of the way first.
    int in_copy = fcntl(in_fd, F_DUPFD, 3);
    int out_copy = fcntl(out_fd, F_DUPFD, 3);
    if (in_copy == -1 || out_copy == -1 || dup2(in_copy, 0) == -1 || dup2(out_copy, 1) == -1)
        _exit(1);
    // Nothing of the proxy reaches the program: client and server sockets,
    // cache files and log files stay behind (standard error is inherited).
    if (close_range(3, ~0U, 0) == -1)
        for (int fd = 3; fd < max_fd; fd++) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    for (const char *const *p = paths; *p != nullptr; p++) execve(*p, argv, envp);
    _exit(1);
}

// Waits until pid has ended or deadline (monotonic ms) passes; true with
// its wait status when it ended.  Polls the process descriptor where the
// kernel has one, else looks every 10 ms.
bool reap(pid_t pid, int64_t deadline, int *wstatus) {
    Fd pidfd((int)syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = waitpid(pid, wstatus, WNOHANG);
        if (r == pid) return true;
        if (r == -1 && errno != EINTR) return false;  // ECHILD: not ours to wait for
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        if (pidfd.get() != -1) {
            struct pollfd p = {pidfd.get(), POLLIN, 0};
            poll(&p, 1, (int)std::min<int64_t>(left, INT_MAX));
        } else {
            struct timespec step = {0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
    }
}

// Writes to the program's input without letting SIGPIPE reach the process:
// a program that stops reading early must cost nothing but its input.
ssize_t write_quietly(int fd, const char *data, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = write(fd, data, n);
    int e = errno;
    if (w == -1 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return w;
}

// Length of the header part of a program's output: up to and including the
// line feed that ends its first empty line (carriage returns do not count),
// or the whole output.
int header_part_length(const Filebuf &out) {
    bool after_lf = false;
    for (int i = 0; i < out.size; i++) {
        char c = out.data[i];
        if (c == '\n') {
            if (after_lf) return i + 1;
            after_lf = true;
        } else if (c != '\r') {
            after_lf = false;
        }
    }
    return out.size;
}

int int_field(const Item &item, int position) { return item.fields[position].value; }

}  // namespace

void external_limits_for_test(int seconds, int output_max) {
    time_limit = seconds >= 1 ? seconds : EXTERNAL_TIMEOUT;
    output_cap = output_max >= 1 ? output_max : EXTERNAL_OUTPUT_MAX;
}

Filebuf *external_exec(CONNECTION_T *conn, const char *command, Filebuf *input, int mode,
                       int *status) {
    if (status != nullptr) *status = EXTERNAL_STATUS_NOT_RUN;
    if (command == nullptr) command = "";
    LOG_DEBUGF("executing %s", command);

    // Everything the child needs is built here: it must not allocate.
    std::unique_ptr<char *, ArrayFree> words(cmdline_parse(command));
    std::vector<char *> argv;
    for (char **w = words.get(); w != nullptr && *w != nullptr; w++) argv.push_back(*w);
    std::vector<std::string> paths;
    if (!argv.empty()) paths = program_candidates(argv[0], conn);
    std::vector<const char *> path_ptrs;
    for (const std::string &p : paths) path_ptrs.push_back(p.c_str());
    path_ptrs.push_back(nullptr);
    std::vector<std::string> env;
    if (conn != nullptr)
        for (const auto &v : conn->variables)  // std::map: ascending names
            if (!v.first.empty() && v.first.find('=') == std::string::npos)
                env.push_back(v.first + "=" + v.second.c_str());
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int out_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) == -1) return nullptr;
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(in_pipe, O_CLOEXEC) == -1) return nullptr;
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]);

    char temp_path[64] = "";
    if (mode == EXTERNAL_INPUT_FILE) {
        std::string directory = "/tmp";
        if (general_section != nullptr) {
            SectionReadGuard g(*general_section);
            directory = *general_section->temp_directory;
        }
        int n = snprintf(temp_path, sizeof temp_path, "%s/%s", directory.c_str(), "vkXXXXXX");
        if (n < 0 || (size_t)n >= sizeof temp_path) return nullptr;
        Fd file(mkostemp(temp_path, O_CLOEXEC));
        if (file.get() == -1) return nullptr;
        if (input != nullptr && input->size > 0 && input->Save(file.get()) == -1) {
            LOG_SYSCALL("write", "writing the input of %s into %s", command, temp_path);
            unlink(temp_path);
            return nullptr;
        }
        argv.push_back(temp_path);
    }
    argv.push_back(nullptr);

    long open_max = sysconf(_SC_OPEN_MAX);
    int max_fd = open_max > 0 && open_max < 65536 ? (int)open_max : 65536;
    pid_t pid = fork();
    if (pid == -1) {
        if (temp_path[0] != '\0') unlink(temp_path);
        return nullptr;
    }
    if (pid == 0)
        child_exec(in_read.get(), out_write.get(), argv.data(), envp.data(), path_ptrs.data(),
                   max_fd);

    // Also here, so that the group exists whichever side runs first.
    setpgid(pid, pid);
    in_read.reset();
    out_write.reset();
    auto output = std::make_unique<Filebuf>();
    if (mode != EXTERNAL_INPUT_STDIN || input == nullptr || input->size == 0) in_write.reset();
    fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    if (in_write.get() != -1) fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

    const int block_size = std::max(BLOCKSIZE, MIN_BLOCKSIZE);
    std::vector<char> block((size_t)block_size);
    const int64_t deadline = now_ms() + (int64_t)time_limit.load() * 1000;
    const int64_t cap = (int64_t)output_cap.load() + (input != nullptr ? input->size : 0);
    int written = 0;
    const char *stopped = nullptr;  // why the program is killed, or null
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            stopped = "did not end in time";
            break;
        }
        struct pollfd p[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
        int n = in_write.get() != -1 ? 2 : 1;
        // Interrupted or failed: again, until the deadline.
        if (poll(p, (nfds_t)n, (int)std::min<int64_t>(left, INT_MAX)) <= 0) continue;

        if (n == 2 && p[1].revents != 0) {
            if ((p[1].revents & POLLOUT) != 0) {
                size_t chunk = (size_t)std::min(block_size, input->size - written);
                ssize_t w = write_quietly(in_write.get(), input->data + written, chunk);
                if (w > 0) {
                    written += (int)w;
                    if (written == input->size) in_write.reset();
                } else if (w == -1 && (errno == EINTR || errno == EAGAIN)) {
                    // again
                } else {
                    // The program stopped reading; what it wrote still counts.
                    in_write.reset();
                }
            } else {
                in_write.reset();
            }
        }
        if (p[0].revents != 0) {
            ssize_t got = read(out_read.get(), block.data(), block.size());
            if (got > 0) {
                if ((int64_t)output->size + got > cap || output->Add(block.data(), (int)got) == 0) {
                    stopped = "wrote too much";
                    break;
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
    }
    out_read.reset();
    in_write.reset();

    int wstatus = 0;
    if (stopped == nullptr && !reap(pid, deadline, &wstatus)) stopped = "did not end in time";
    if (stopped != nullptr) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        bool reaped = reap(pid, now_ms() + REAP_AFTER_KILL_MS, &wstatus);
        if (temp_path[0] != '\0') unlink(temp_path);
        putlog(LOG_EXTERNAL, "error: %s %s and was stopped%s", command, stopped,
               reaped ? "" : " (not reaped)");
        if (status != nullptr) *status = EXTERNAL_STATUS_KILLED;
        return nullptr;
    }
    if (temp_path[0] != '\0') unlink(temp_path);
    if (status != nullptr) {
        // A program ended by a signal did not succeed.
        if (WIFEXITED(wstatus)) *status = WEXITSTATUS(wstatus);
        else *status = 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
    }
    return output.release();
}

// ---------------------------------------------------------------------------
// The section

External::External(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[EXTERNAL_ENABLED].value;
    comment = f[EXTERNAL_COMMENT].text;
    profiles = f[EXTERNAL_PROFILES].strings;
    command = f[EXTERNAL_COMMAND].text;
    input_mode = int_field(item, EXTERNAL_INPUT);
    stages = int_field(item, EXTERNAL_STAGES);
    auth = int_field(item, EXTERNAL_AUTH);
    headers = int_field(item, EXTERNAL_HEADERS);
}

ExternalSection::ExternalSection() : Section("external", 0) {
    require_global(EXTERNAL_SECTION_ENABLED, {FIELD_INT, FIELD_BOOL});
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    require_item(0, EXTERNAL_ENABLED, flag);
    require_item(0, EXTERNAL_COMMENT, {FIELD_STRING});
    require_item(0, EXTERNAL_PROFILES, {FIELD_STRING_LIST});
    require_item(0, EXTERNAL_COMMAND, {FIELD_STRING});
    require_item(0, EXTERNAL_INPUT, {FIELD_INT, FIELD_STRING_SELECT_ONE});
    require_item(0, EXTERNAL_STAGES, {FIELD_INT, FIELD_STRING_SELECT_MANY});
    require_item(0, EXTERNAL_AUTH, flag);
    require_item(0, EXTERNAL_HEADERS, {FIELD_INT, FIELD_STRING_SELECT_MANY});
    enabled = &globals[EXTERNAL_SECTION_ENABLED].value;
    processors.Add(external_reqmod, STAGE_REQUEST_MODIFY);
    processors.Add(external_respmod, STAGE_RESPONSE_MODIFY);
    processors.Add(external_auth, STAGE_AUTHENTICATE);
    processors.Add(external_buffcheck, STAGE_BUFFER_DECIDE);
}

ExternalSection::~ExternalSection() { rules.clear(); }

void ExternalSection::update() {
    std::list<External> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    rules.swap(fresh);
}

bool ExternalSection::check_match(CONNECTION_T *conn, int mask) const {
    SectionReadGuard g(*this);
    if (*enabled == 0 || (conn->bypass & BYPASS_EXTERNAL) != 0) return false;
    for (const External &r : rules)
        if (r.enabled != 0 && profile_find(conn->profiles, r.profiles) && (r.stages & mask) != 0 &&
            !r.command.empty())
            return true;
    return false;
}

namespace {

// One program's turn in a walk.  Returns true when the walk ends here.
bool run_program(CONNECTION_T *conn, Filebuf *body, const External &rule) {
    auto input = std::make_unique<Filebuf>();
    bool fits = true;
    const HEADER *request = conn->request, *response = conn->response;
    if ((rule.headers & EXTERNAL_HEADERS_REQUEST) != 0 && request != nullptr &&
        request->raw != nullptr)
        fits = fits && input->Add(request->raw, (int)strlen(request->raw)) == 1;
    if ((rule.headers & EXTERNAL_HEADERS_RESPONSE) != 0 && response != nullptr &&
        response->raw != nullptr)
        fits = fits && input->Add(response->raw, (int)strlen(response->raw)) == 1;
    if (body->size > 0) fits = fits && input->Add(body->data, body->size) == 1;
    if (!fits) {
        putlog(LOG_EXTERNAL, "error: input for %s is too large", rule.command.c_str());
        return false;
    }

    int status = EXTERNAL_STATUS_NOT_RUN;
    std::unique_ptr<Filebuf> output(
        external_exec(conn, rule.command.c_str(), input.get(), rule.input_mode, &status));
    input.reset();
    if (output == nullptr) {
        // A program that had to be stopped has not vouched for the user.
        if (rule.auth == 1 && status == EXTERNAL_STATUS_KILLED) {
            conn->auth_flags |= CONN_EXTERNAL_AUTH_FAILED;
            return true;
        }
        return false;
    }

    int header_length = header_part_length(*output);
    std::string text(output->data != nullptr ? output->data : "", (size_t)header_length);
    bool is_response = strncasecmp(text.c_str(), "HTTP/", 5) == 0;
    HEADER *parsed = is_response ? http_header_parse_response(text.c_str())
                                 : http_header_parse_request(text.c_str());
    if (parsed == nullptr) {
        putlog(LOG_EXTERNAL, "error: external parser sent null or invalid %s headers",
               is_response ? "response" : "request");
    } else {
        for (const HTTP_HEADER &h : parsed->headers) {
            if (strcasecmp(h.name.c_str(), "X-username") == 0) {
                LOG_DEBUGF("external: external parser sent X-username: %s", h.value.c_str());
                free(conn->user);
                conn->user = xstrdup(h.value.c_str());
            } else if (strcasecmp(h.name.c_str(), "X-profiles") == 0) {
                LOG_DEBUGF("external: external parser sent X-profiles: %s", h.value.c_str());
                for (const std::string &p : StringList(h.value, ','))
                    if (!conn->profiles.has(p)) conn->profiles.push_back(p);
            }
        }
        if (status == 0) {
            // The record keeps its address, since the protocol handler may
            // hold it: the new header's contents move in, the old ones out
            // to be freed.
            HEADER *&slot = is_response ? conn->response : conn->request;
            if (slot == nullptr) {
                slot = parsed;
            } else {
                std::swap(*slot, *parsed);
                http_header_free(parsed);
            }
        } else {
            http_header_free(parsed);
        }
    }
    if (status == 0 && output->size > header_length) {
        output->Trim(header_length);
        body->Swap(output.get());
    }
    putlog(LOG_EXTERNAL, "parsed with %s", rule.command.c_str());
    if (rule.auth == 1) {
        if (status != 0) conn->auth_flags |= CONN_EXTERNAL_AUTH_FAILED;
        return true;
    }
    return false;
}

}  // namespace

void ExternalSection::process(CONNECTION_T *conn, Filebuf *body, int mask) {
    // Programs may run for long: they run on copies, without the lock, so a
    // configuration change never waits for them.  Profiles are tested as
    // each program's turn comes, since an earlier one may have added some.
    std::vector<External> chosen;
    {
        SectionReadGuard g(*this);
        if (*enabled == 0 || (conn->bypass & BYPASS_EXTERNAL) != 0) return;
        for (const External &r : rules)
            if (r.enabled != 0 && (r.stages & mask) != 0 && !r.command.empty()) chosen.push_back(r);
    }
    for (const External &r : chosen) {
        if (!profile_find(conn->profiles, r.profiles)) continue;
        bool auth_turn = (mask & EXTERNAL_STAGE_AUTH) != 0 &&
                         (conn->auth_flags & CONN_EXTERNAL_AUTH_FAILED) == 0;
        if (r.auth == 1 && !auth_turn) continue;
        if (run_program(conn, body, r)) break;
    }
}

namespace {

// The body the programs work on: the one given, else the connection's (made
// when missing, since a program's output may bring one).
Filebuf *request_body(CONNECTION_T *conn, Filebuf *body) {
    if (body != nullptr) return body;
    if (conn->body == nullptr) conn->body = std::make_unique<Filebuf>().release();
    return conn->body;
}

}  // namespace

int external_reqmod(CONNECTION_T *conn, Filebuf *body) {
    if (external_section == nullptr) return 0;
    external_section->process(conn, request_body(conn, body), EXTERNAL_STAGE_REQUEST);
    return conn->response != nullptr ? 1 : 0;
}

int external_auth(CONNECTION_T *conn, Filebuf *body) {
    if (external_section == nullptr) return 0;
    external_section->process(conn, request_body(conn, body),
                              EXTERNAL_STAGE_REQUEST | EXTERNAL_STAGE_AUTH);
    return conn->response != nullptr ? 1 : 0;
}

int external_respmod(CONNECTION_T *conn, Filebuf *body) {
    if (external_section == nullptr) return 1;
    if (body == nullptr) {
        Filebuf empty;
        external_section->process(conn, &empty, EXTERNAL_STAGE_RESPONSE);
        return 1;
    }
    external_section->process(conn, body, EXTERNAL_STAGE_RESPONSE);
    return 1;
}

int external_buffcheck(CONNECTION_T *conn, Filebuf *) {
    if (external_section == nullptr) return 0;
    return external_section->check_match(conn, EXTERNAL_STAGE_RESPONSE) ? 1 : 0;
}
