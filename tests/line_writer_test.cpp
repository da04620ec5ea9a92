// The line writer on descriptors and texts the programs' own short, fixed
// texts cannot reach. Descriptor 1 of the test process is pointed at each
// prepared descriptor for the length of a test.

#include "descriptors.h"
#include "line_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class LineWriter : public testing::Test {
protected:
    void SetUp() override
    {
        std::fflush(stdout);
        saved_stdout_ = dup(1);
        ASSERT_GE(saved_stdout_, 0);
    }

    void TearDown() override
    {
        dup2(saved_stdout_, 1);
        close(saved_stdout_);
    }

    static void point_stdout_at(int fd) { ASSERT_EQ(dup2(fd, 1), 1); }

    // Gives back descriptor 1 to the test's own output, so a reader sees EOF.
    void restore_stdout() const { dup2(saved_stdout_, 1); }

private:
    int saved_stdout_ = -1;
};

std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(i * 7 % 251);
    }
    return text;
}

struct TextCase {
    std::string name;
    std::string text;
};

class LineWriterText : public LineWriter, public testing::WithParamInterface<TextCase> {};

// One datagram per write request: the line must arrive whole, in one request,
// byte for byte.
TEST_P(LineWriterText, ArrivesUnchangedInOneRequest)
{
    const std::string& text = GetParam().text;
    const std::array<int, 2> ends = datagram_socketpair();
    const Fd ours(ends[0]);
    const Fd theirs(ends[1]);
    point_stdout_at(theirs.fd);

    const LineWriteResult result = write_line(text);
    restore_stdout();

    EXPECT_EQ(result.written, text.size() + 1);
    EXPECT_EQ(result.error, 0);
    std::string datagram(text.size() + 2, '\0');
    const ssize_t n = recv(ours.fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0);
    datagram.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(datagram, text + "\n");
    EXPECT_LT(recv(ours.fd, datagram.data(), datagram.size(), MSG_DONTWAIT), 0) << "a second request";
}

const TextCase kTexts[] = {
    {"Empty", ""},
    {"ControlBytes", "a\0b\tc\rd\ne\\f\""s},
    {"InvalidUtf8", "\xFF\xFE\x80 \xC3 \xED\xA0\x80"},
    // Lengths around the powers of two where a line buffer might end.
    {"Bytes255", patterned(255)},
    {"Bytes256", patterned(256)},
    {"Bytes511", patterned(511)},
    {"Bytes512", patterned(512)},
    {"Bytes1023", patterned(1023)},
    {"Bytes1024", patterned(1024)},
    {"Bytes4095", patterned(4095)},
    {"Bytes4096", patterned(4096)},
    {"Bytes4097", patterned(4097)},
};

INSTANTIATE_TEST_SUITE_P(Texts, LineWriterText, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// A non-blocking pipe takes only part of a long line at a time and then
// refuses with EAGAIN until the reader makes room.
TEST_F(LineWriter, LongLineOnSlowlyDrainedNonBlockingPipeArrivesWhole)
{
    const std::string text = patterned(std::size_t{300} * 1024);
    const std::array<int, 2> ends = new_pipe();
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    set_nonblocking(writer.fd, true);
    point_stdout_at(writer.fd);

    std::string received;
    std::thread drain([&received, &reader] {
        std::array<char, 4096> chunk{};
        for (ssize_t n; (n = read(reader.fd, chunk.data(), chunk.size())) > 0;) {
            received.append(chunk.data(), static_cast<std::size_t>(n));
            std::this_thread::sleep_for(1ms);
        }
    });
    const LineWriteResult result = write_line(text);
    restore_stdout();
    writer.reset();
    drain.join();

    EXPECT_EQ(result.written, text.size() + 1);
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(received == text + "\n") << "received " << received.size() << " bytes";
}

std::atomic<int> signals_caught{0};

// A handler installed without SA_RESTART makes a blocked write fail with
// EINTR; the line must still arrive once, neither lost nor doubled.
TEST_F(LineWriter, WriteInterruptedBySignalIsMadeAgain)
{
    struct sigaction action {};
    action.sa_handler = [](int) { signals_caught.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const std::array<int, 2> ends = new_pipe();
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    set_nonblocking(writer.fd, true);
    const std::size_t filler = fill_until_full(writer.fd);
    set_nonblocking(writer.fd, false);
    point_stdout_at(writer.fd);

    const std::string text = patterned(1000);
    std::string received;
    const pthread_t writing_thread = pthread_self();
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms); // the write is blocked on the full pipe by now
        for (int i = 0; i < 10; ++i) {
            pthread_kill(writing_thread, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        received = read_to_end(reader.fd);
    });
    const LineWriteResult result = write_line(text);
    restore_stdout();
    writer.reset();
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signals_caught.load(), 0);
    EXPECT_EQ(result.written, text.size() + 1);
    EXPECT_EQ(result.error, 0);
    ASSERT_EQ(received.size(), filler + text.size() + 1);
    EXPECT_TRUE(received.substr(filler) == text + "\n");
}

struct FailureCase {
    std::string name;
    const char* device; // opened as descriptor 1; nullptr: descriptor 1 closed
    int flags;
    int error;
};

class LineWriterFailure : public LineWriter, public testing::WithParamInterface<FailureCase> {};

TEST_P(LineWriterFailure, ReturnsTheErrorAndGoesOn)
{
    const FailureCase& c = GetParam();
    if (c.device == nullptr) {
        close(1);
    } else if (access(c.device, F_OK) != 0) {
        GTEST_SKIP() << "this system has no " << c.device;
    } else {
        const Fd device(open(c.device, c.flags));
        point_stdout_at(device.fd);
    }

    const LineWriteResult first = write_line("tome");
    const LineWriteResult second = write_line("jack");
    restore_stdout();

    EXPECT_EQ(first.written, 0U);
    EXPECT_EQ(first.error, c.error);
    EXPECT_EQ(second.written, 0U);
    EXPECT_EQ(second.error, c.error);
}

const FailureCase kFailures[] = {
    {"ClosedDescriptor", nullptr, 0, EBADF},
    {"FullDevice", "/dev/full", O_WRONLY, ENOSPC},
    {"ReadOnlyDescriptor", "/dev/null", O_RDONLY, EBADF},
};

INSTANTIATE_TEST_SUITE_P(Failures, LineWriterFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A file size limit lets part of the line in, then refuses the rest: the
// result must count the part that was written.
TEST_F(LineWriter, FailureAfterShortWriteCountsTheBytesWritten)
{
    std::string path = "/tmp/line-writer-XXXXXX";
    const Fd owned_file(mkstemp(path.data()));
    const int file = owned_file.fd;
    unlink(path.c_str());

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    void (*previous_xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
    limit.rlim_cur = 5;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    // Some systems (macOS) refuse the whole write rather than take a part.
    const bool takes_part = write(file, "0123456789", 10) == 5;
    const bool emptied = ftruncate(file, 0) == 0;
    lseek(file, 0, SEEK_SET);
    LineWriteResult result{};
    if (takes_part) {
        point_stdout_at(file);
        result = write_line("tome\tjack");
        restore_stdout();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previous_xfsz);
    ASSERT_TRUE(emptied);
    if (!takes_part) {
        GTEST_SKIP() << "this system writes nothing of a write that crosses the file size limit";
    }

    EXPECT_EQ(result.written, 5U);
    EXPECT_EQ(result.error, EFBIG);
    lseek(file, 0, SEEK_SET);
    EXPECT_EQ(read_to_end(file), "tome\t");
}

} // namespace
