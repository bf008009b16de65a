#pragma once
// Names for the int arguments that say which socket of a connection a
// transfer, a header read or write, or a cache send works on (`which`,
// `from`, `to`).  The values are fixed by the exported signatures: the
// server socket is 1, the client socket 0, and callers that pass any other
// value get the client.  Whether the named socket is read or written is the
// function's own contract.
enum NetSide : int {
    NET_CLIENT = 0,
    NET_SERVER = 1,
};
