// Runs each program alone in an otherwise empty root directory, as in a
// container made from nothing but the program: a static program needs no
// loader, library or file of the system, so it must write its exact bytes
// there and exit 0. It takes root to chroot; a dynamic program cannot start
// in such a root at all, so the test skips for one.

#include "descriptors.h"
#include "program_runs.h"
#include "skip_reasons.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <elf.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// True when the ELF file at `path` names a program interpreter (a dynamic
// loader), which an empty root does not have.
bool needs_a_loader(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    for (int i = 0; file && i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(
            static_cast<std::streamoff>(header.e_phoff + static_cast<std::size_t>(i) * header.e_phentsize));
        file.read(reinterpret_cast<char*>(&segment), sizeof segment);
        if (file && segment.p_type == PT_INTERP) {
            return true;
        }
    }
    return !file;
}

class EmptyRoot : public testing::TestWithParam<Program> {};

TEST_P(EmptyRoot, StaticProgramWritesItsBytesThere)
{
    const Program& program = GetParam();
    const std::vector<std::string> command = program_command(program);
    if (command.size() != 1) {
        GTEST_SKIP() << skip_reason::kEmulated << ", which the empty root does not hold";
    }
    if (needs_a_loader(command[0])) {
        GTEST_SKIP() << skip_reason::kDynamicProgram << ": " << command[0]
                     << " needs a loader and libraries that an empty root lacks";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "chroot needs root, and this test runs as user " << geteuid();
    }

    std::string root = "/tmp/empty-root-XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    const std::string inside = "/" + program.name;
    {
        std::ifstream from(command[0], std::ios::binary);
        std::ofstream to(root + inside, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(chmod((root + inside).c_str(), 0755), 0);

    const std::array<int, 2> out = new_pipe();
    const Fd reader(out[0]);
    Fd writer(out[1]);
    Child child({inside}, writer.fd, Sigpipe::kDefault, root);
    writer.reset();
    const std::string received = read_to_end(reader.fd);
    const Outcome outcome = child.wait();
    unlink((root + inside).c_str());
    rmdir(root.c_str());

    EXPECT_TRUE(exited_zero(outcome.status))
        << "status " << outcome.status << " (126: chroot failed, 127: exec failed)";
    EXPECT_EQ(received, whole_output(program));
    EXPECT_EQ(outcome.stderr_bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, EmptyRoot, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

} // namespace
