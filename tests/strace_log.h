#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

// Reading the logs of `strace -xx`, for the tests that judge the programs by
// the system calls they make.

// `bytes` as lower-case hex digits, two per byte, so that expectations and
// failures show every byte.
std::string hex(const std::string& bytes);

// One write request as the tests compare them: "write <hex> = <result>",
// such as "write 746f6d650a = 5" or "write 746f6d650a = -1 EBADF".
std::string write_request(const std::string& bytes, const std::string& result);

// The bytes of strace's -xx strings ("\x74\x6f...") found in a call's
// arguments `args`, in order.
std::string quoted_bytes(const std::string& args);

// The calls that show how a program writes and waits for room: its writes,
// and each call that a C library may wait with (glibc's select makes
// pselect6, musl's select).
inline constexpr std::string_view kWritesAndWaits = "write,writev,select,pselect6,poll,ppoll";

// Why strace could not trace a run whose standard error was `stderr_bytes`
// (a sandbox that forbids ptrace), or "" where it could.
std::string refused_trace(const std::string& stderr_bytes);

// One finished system call of a log.
struct TracedCall {
    std::string name;   // "write", "pselect6"
    std::string args;   // as strace printed them, without the parentheses
    std::string result; // "14", "-1 EAGAIN", "? ERESTARTNOHAND"
    std::string line;   // the whole call as logged, for messages
};

// The finished calls of the log at `path`, or read from `log`, of any
// process or thread (-f), in the order they ended: a call that strace logged
// in two halves, around another process's lines, comes whole. Signals and
// exits are left out, and so is a call still under way (the last line of a
// log being written).
std::vector<TracedCall> traced_calls(const std::string& path);
std::vector<TracedCall> traced_calls(std::istream& log);

// Whether `call` is a write or writev on descriptor 1.
bool is_write_on_stdout(const TracedCall& call);

// Whether a write or writev on descriptor 1 among `calls` met EAGAIN: the
// program wrote while its output was full.
bool met_full_output(const std::vector<TracedCall>& calls);

// Whether the log at `path` shows such a write so far, read only as far as
// the first: a busy writer may be adding to the log faster than all of it
// can be read.
bool log_shows_full_output(const std::string& path);

// The busy waits on a full descriptor 1 that a writer can make, as
// busy_waits() names them. A wait for room is a select, pselect6, poll or
// ppoll watching descriptor 1 for writing; anything else (a sleep, a spin)
// leaves the writer guessing when the output has room.
inline constexpr std::string_view kWroteAgainWithoutWaiting =
    "wrote again after EAGAIN with no wait between that found room";
inline constexpr std::string_view kWaitedWithZeroTimeout = "waited for room with a zero timeout";

// The busy waits among `calls`: for each kind above that the writer made,
// one line naming it, how many times, and the calls of the first time. None
// when every write on descriptor 1 after one that met EAGAIN followed a wait
// for room that found it, and no wait for room had a zero timeout.
std::vector<std::string> busy_waits(const std::vector<TracedCall>& calls);
