#pragma once

#include <ostream>
#include <string>
#include <vector>

// The programs and the bytes of each write request they make: the one table
// that the black-box tests and the emulator's tests judge the programs by.

struct Program {
    std::string name;
    std::vector<std::string> writes; // each write request it makes, in order
};

// Names the program in test output.
inline void PrintTo(const Program& program, std::ostream* out)
{
    *out << program.name;
}

// Every program of expected_writes.txt, with the bytes of each of its write
// requests.
extern const std::vector<Program> kPrograms;

// The table's path in the source tree, for messages that send a reader to it.
extern const char* const kExpectedWritesFile;

// Everything `program` writes, as one stream.
std::string whole_output(const Program& program);
