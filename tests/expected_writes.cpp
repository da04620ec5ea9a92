#include "expected_writes.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

// "74 6F 0A" -> the three bytes, so expectations read like a hex dump.
std::string from_hex(const std::string& hex)
{
    std::istringstream in(hex);
    std::string bytes;
    for (std::string pair; in >> pair;) {
        bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

} // namespace

const std::vector<Program> kPrograms = {
    {"fiveline",
     {from_hex("74 6F 6D 65 09 6A 61 63 6B 0A"), from_hex("74 6F 6D 65 0A 6A 61 63 6B 0A"),
      from_hex("74 6F 6D 65 5C 6A 61 63 6B 0A"), from_hex("74 6F 6D 65 22 6A 61 63 6B 0A"),
      from_hex("E4 B8 AD E5 8D 8E E4 BA BA E6 B0 91 E5 85 B1 E5 92 8C E5 9B BD 0D "
               "E6 88 91 E7 88 B1 0A")}},
    {"greeter", {from_hex("48 65 6C 6C 6F 2C 20 57 6F 72 6C 64 21 0A")}},
};

std::string whole_output(const Program& program)
{
    std::string bytes;
    for (const std::string& write : program.writes) {
        bytes += write;
    }
    return bytes;
}
