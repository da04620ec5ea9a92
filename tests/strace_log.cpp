/*
 * Turns raw bytes into hex text, and strace's quoted strings back into raw bytes, so that write
 * requests can be compared as text.
 */
#include "strace_log.h"

#include <regex>
#include <sstream>
#include <string>

std::string hex(const std::string& bytes)
{
    std::ostringstream out;
    out << std::hex;
    for (const unsigned char byte : bytes) {
        out << (byte < 16 ? "0" : "") << static_cast<int>(byte);
    }
    return out.str();
}

std::string write_request(const std::string& bytes, const std::string& result)
{
    return "write " + hex(bytes) + " = " + result;
}

std::string quoted_bytes(const std::string& args)
{
    static const std::regex quoted(R"re("((?:\\x[0-9a-f]{2})*)")re");
    std::string bytes;
    for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) {
        const std::string escaped = (*it)[1];
        // Each escape is four characters: for `\x74` at i, the digits 74 start at i + 2 and give
        // the byte 0x74.
        for (std::size_t i = 0; i + 4 <= escaped.size(); i += 4) {
            bytes.push_back(static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}
