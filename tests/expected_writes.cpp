/*
 * Parses the compiled-in text table into programs, each row giving a name and then one write's
 * bytes in hex, and joins a program's writes into its full output.
 */
#include "expected_writes.h"

#include "expected_writes_table.h" // expected_writes.txt, compiled in, and its path

#include <sstream>
#include <string>
#include <vector>

namespace {

// The rows of expected_writes.txt, each program's in the order of the file.
std::vector<Program> from_table(const std::string& table)
{
    std::vector<Program> programs;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::string name;
        if (!(row >> name) || name.front() == '#') {
            continue;
        }
        // Only adjacent rows are grouped: a name that comes back after another program's rows
        // starts a second entry.
        if (programs.empty() || programs.back().name != name) {
            programs.push_back({name, {}});
        }
        std::string bytes;
        for (std::string pair; row >> pair;) {
            // "0a" becomes a newline; std::stoi throws if a field doesn't start with a hex number.
            bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
        }
        programs.back().writes.push_back(bytes);
    }
    return programs;
}

} // namespace

const std::vector<Program> kPrograms = from_table(kExpectedWritesTable);
const char* const kExpectedWritesFile = kExpectedWritesTablePath;

std::string whole_output(const Program& program)
{
    std::string bytes;
    for (const std::string& write : program.writes) {
        bytes += write;
    }
    return bytes;
}
