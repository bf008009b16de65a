#pragma once
// External programs: running an outside program with a connection's template
// variables as its environment and collecting what it writes.
//
// Stand-in: the external section and its process runner arrive later.
// Until then external_exec runs nothing: it logs that the program was not
// run and returns null, as a runner does when it cannot start a program, so
// a program template gives no page.
class Filebuf;
struct CONNECTION_T;

// Runs command with conn's template variables as its environment (conn may
// be null: an empty environment), input on its standard input (mode 0) or
// in a temporary file (mode 1; input may be null).  Returns a new buffer
// with everything the program wrote to its standard output, owned by the
// caller, or null when a pipe, the temporary file or the process cannot be
// made.  status, when given, receives the exit status.  Blocks until the
// program ends; hold no lock.
Filebuf *external_exec(CONNECTION_T *conn, const char *command, Filebuf *input, int mode, int *status);
