/*
 * Works out how many bytes a scripted outcome lets a write request take, and prints outcomes,
 * events and endings as readable text. All of it depends on the arguments alone, so no call order
 * matters.
 */
#include "write_script.h"

#include <algorithm>
#include <array>

long long WriteOutcome::result(std::size_t requested) const
{
    const auto n = static_cast<long long>(requested);
    switch (kind) {
    case Kind::kWhole:
        return n;
    case Kind::kTake:
        return std::min(n, static_cast<long long>(bytes));
    case Kind::kShortBy:
        // Progress is at least one byte unless the request is empty: short by 3 gives 7 for 10
        // bytes, 1 for 2 bytes and 0 for 0.
        return std::max(n - static_cast<long long>(bytes), std::min(n, 1LL));
    case Kind::kFail:
        return -1;
    case Kind::kZero:
        return 0;
    }
    return n;
}

std::ostream& operator<<(std::ostream& out, const WriteOutcome& outcome)
{
    switch (outcome.kind) {
    case WriteOutcome::Kind::kWhole:
        return out << "whole";
    case WriteOutcome::Kind::kTake:
        return out << "take " << outcome.bytes;
    case WriteOutcome::Kind::kShortBy:
        return out << "short by " << outcome.bytes;
    case WriteOutcome::Kind::kFail:
        out << "errno " << outcome.error;
        // Sending the signal is the default, so only its absence is printed.
        if (outcome.error == darwin::kEPIPE && !outcome.kernel_sigpipe) {
            out << " without SIGPIPE";
        }
        if (outcome.interrupted_waits > 0) {
            out << ", " << outcome.interrupted_waits << " waits interrupted";
        }
        if (outcome.wait_error != 0) {
            out << ", a wait failing with errno " << outcome.wait_error;
        }
        return out;
    case WriteOutcome::Kind::kZero:
        return out << "zero";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    if (event.kind == Event::Kind::kWait) {
        return out << "wait";
    }
    out << "write \"";
    for (const char c : event.bytes) {
        // Unsigned, so that bytes from 0x80 up can't become negative indexes into the digits
        // below.
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, which keeps the quoted text unambiguous; a
        // newline prints as \x0a.
        if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"') {
            out << c;
        } else {
            static constexpr std::array<char, 17> digits{"0123456789abcdef"};
            out << "\\x" << digits[byte >> 4] << digits[byte & 0xf];
        }
    }
    return out << '"';
}

std::ostream& operator<<(std::ostream& out, Ending ending)
{
    return out << (ending == Ending::kReturned ? "returned" : "killed by SIGPIPE");
}
