#pragma once

#include <string>

// Reading the write requests in a log of `strace -xx`, for the tests that
// judge the programs by the requests they make.

// `bytes` as lower-case hex digits, two per byte, so that expectations and
// failures show every byte.
std::string hex(const std::string& bytes);

// One write request as the tests compare them: "write <hex> = <result>",
// such as "write 746f6d650a = 5" or "write 746f6d650a = -1 EBADF".
std::string write_request(const std::string& bytes, const std::string& result);

// The bytes of strace's -xx strings ("\x74\x6f...") found in a call's
// arguments `args`, in order.
std::string quoted_bytes(const std::string& args);
