// The tests' main: GoogleTest's, except that under CI=true a test that skips
// fails instead, unless its reason is one that no CI machine can meet
// (skip_reasons.h): a skip would otherwise count as a pass for a check that
// never reached its case.

#include "skip_reasons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// A listener may not report a failure of its own, so a refused skip ends the
// run at once with status 1, before GoogleTest reports the test as skipped
// (which CTest would count as such whatever the status).
class SkipsThatCiRefuses : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        const std::string_view message = result.message();
        const bool allowed =
            std::any_of(skip_reason::kAllowedOnCi.begin(), skip_reason::kAllowedOnCi.end(),
                        [message](std::string_view reason) { return message.starts_with(reason); });
        if (result.skipped() && !allowed) {
            std::printf("[  FAILED  ] skipped under CI=true for a reason that a CI machine can meet: %s\n",
                        result.message());
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
        testing::UnitTest::GetInstance()->listeners().Append(new SkipsThatCiRefuses);
    }
    return RUN_ALL_TESTS();
}
