#pragma once
// External programs ("external parsers"): outside programs that receive a
// request's or a response's header texts and body, with the connection's
// template variables as their environment, and whose output (an HTTP
// header, optionally followed by a body) replaces the header and body.
// They run as authentication programs (stage 7), request-modification
// programs (stages 7 and 1) and response-modification programs (stage 3).
// The process runner external_exec also serves program templates.
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

// Global field positions.
enum ExternalGlobal {
    EXTERNAL_SECTION_ENABLED = 0,
};

// Field positions of a program (items of the only subsection).
enum ExternalField {
    EXTERNAL_ENABLED = 0,
    EXTERNAL_COMMENT = 1,
    EXTERNAL_PROFILES = 2,
    EXTERNAL_COMMAND = 3,
    EXTERNAL_INPUT = 4,
    EXTERNAL_STAGES = 5,
    EXTERNAL_AUTH = 6,
    EXTERNAL_HEADERS = 7,
};

// External.input_mode and the mode of external_exec.
enum ExternalInput {
    EXTERNAL_INPUT_STDIN = 0,  // the input on standard input
    EXTERNAL_INPUT_FILE = 1,   // the input in a temporary file, its path the last argument
                               // (any other value: no input)
};

// External.stages and the masks of ExternalSection::process.
enum ExternalStage {
    EXTERNAL_STAGE_REQUEST = 1,
    EXTERNAL_STAGE_RESPONSE = 2,
    EXTERNAL_STAGE_AUTH = 4,
};

// External.headers bits: header texts put in front of the body.
enum ExternalHeaders {
    EXTERNAL_HEADERS_REQUEST = 1,
    EXTERNAL_HEADERS_RESPONSE = 2,
};

// Status external_exec reports for a program it had to stop: one that had
// not ended EXTERNAL_TIMEOUT seconds after it started, or whose output
// passed its cap.  Shells report a program killed by SIGKILL the same way.
constexpr int EXTERNAL_STATUS_KILLED = 137;
// Status external_exec reports when nothing was run (a pipe, the temporary
// file or the process could not be made).
constexpr int EXTERNAL_STATUS_NOT_RUN = -1;
// Seconds a program may run, exit included.  A worker waits for its
// program, so a program that hangs must not hold the worker for good.
constexpr int EXTERNAL_TIMEOUT = 60;
// Bytes of output kept on top of the input's size: a program that rewrites a
// body seldom makes it much longer, and one that writes without end must not
// fill the memory.
constexpr int EXTERNAL_OUTPUT_MAX = 64 * 1024 * 1024;

// One configured program, built from one item.
struct External {
    int enabled = 0;          // zero: skipped
    std::string comment;
    StringList profiles;      // profile condition (profile_find)
    std::string command;      // command line; empty: never runs
    int input_mode = EXTERNAL_INPUT_STDIN;  // ExternalInput
    int stages = 0;           // ExternalStage bits
    int auth = 0;             // 1: an authentication program
    int headers = 0;          // ExternalHeaders bits

    External() = default;
    explicit External(const Item &item);
};

class ExternalSection : public Section {
public:
    int *enabled = nullptr;     // value of global field 0; non-zero: the section works
    std::list<External> rules;  // item order, disabled items included

    // Builds "external" (lock mode 0) from the section file and registers
    // external_reqmod (stage 1), external_respmod (stage 3), external_auth
    // (stage 7) and external_buffcheck (stage 4).  Ends the start when the
    // section file lacks a field this section reads.
    ExternalSection();
    ~ExternalSection() override;
    // Rebuilds the rules from the items; write lock held.
    void update() override;

    // Whether some enabled program whose profiles match has a stage bit of
    // mask and a command; false when the section is disabled or the request
    // bypasses external programs.  Takes the read lock.
    bool check_match(CONNECTION_T *conn, int mask) const;
    // Runs the programs of mask, in order, on conn's headers and body (which
    // must exist; it may be empty): each one's output may replace the
    // request or response header and the body, name the user (X-username)
    // and add profiles (X-profiles).  An authentication program that fails
    // marks the connection and ends the walk.  The read lock is held only to
    // choose the programs; they run without it.  Blocks while they run.
    void process(CONNECTION_T *conn, Filebuf *body, int mask);
};

// Created by config at start-up.
extern ExternalSection *external_section;

// Filter callbacks.  body: the request body (stages 7 and 1, conn->body
// when null) or the buffered response body (stage 3).  Each blocks while
// its programs run and holds no lock meanwhile.
// Stage 1: the request programs; 1 when conn now has a response header (the
// request is answered with it), else 0.
int external_reqmod(CONNECTION_T *conn, Filebuf *body);
// Stage 7: the authentication and request programs; 1 when conn now has a
// response header, else 0.
int external_auth(CONNECTION_T *conn, Filebuf *body);
// Stage 3: the response programs; always 1.  A program's header replaces
// the contents of conn->request or conn->response in place: the records
// keep their addresses, so pointers to them stay valid.
int external_respmod(CONNECTION_T *conn, Filebuf *body);
// Stage 4: 1 when a response program applies (buffer the body whole).
int external_buffcheck(CONNECTION_T *conn, Filebuf *body);

// Runs command (split into words as cmdline_parse does, never by a shell)
// with conn's template variables as its whole environment, in ascending
// name order (conn null: an empty environment); the program is looked up in
// the variable PATH when conn has one, else in the system's default search
// path.  mode 0 gives it input on its standard input; mode 1 writes input
// into a new file "vkXXXXXX" in the general section's temporary directory,
// passes its path as the last argument and removes it afterwards; any other
// mode gives no input.  Standard error is inherited; no other descriptor of
// the process reaches the program.  Returns a new buffer with everything it
// wrote to its standard output, owned by the caller.  status, when given,
// receives its exit status: 1 when it could not be started, 128 plus the
// signal number when a signal ended it.  Returns null, with status
// EXTERNAL_STATUS_NOT_RUN, when a pipe, the temporary file (also a path over
// 63 characters) or the process cannot be made; and null, with status
// EXTERNAL_STATUS_KILLED, when the program had to be stopped (logged): it
// had not ended EXTERNAL_TIMEOUT seconds after it started, or it wrote more
// than EXTERNAL_OUTPUT_MAX bytes beyond the input's size.  The program and
// its process group are then killed and reaped.  Blocks until the program
// ends; hold no lock.
Filebuf *external_exec(CONNECTION_T *conn, const char *command, Filebuf *input, int mode,
                       int *status);

// Replaces the time limit and the output cap of external_exec (values
// below 1 restore EXTERNAL_TIMEOUT and EXTERNAL_OUTPUT_MAX).
void external_limits_for_test(int seconds, int output_max);
