/*
 * Replays lines of output against scripted write results and records the requests and waits that
 * should follow. One cursor into the script runs across all lines, so each request, a repeated one
 * too, uses up the next outcome. A broken pipe returns at once, leaving later lines unrequested.
 */
#include "line_writer_rules.h"

ExpectedRun what_the_rules_say(const std::vector<std::string>& lines, const WriteScript& script)
{
    ExpectedRun expected;
    std::size_t next = 0;
    for (const std::string& line : lines) {
        std::string rest = line;
        for (bool line_done = false; !line_done;) {
            const WriteOutcome outcome = next < script.size() ? script[next++] : WriteOutcome{};
            expected.events.push_back({Event::Kind::kRequest, rest});
            const long long taken = outcome.result(rest.size());
            if (taken > 0) {
                rest.erase(0, static_cast<std::size_t>(taken));
                line_done = rest.empty();
                continue;
            }
            if (taken < 0 && outcome.error == darwin::kEPIPE) {
                expected.ending = Ending::kKilledBySigpipe;
                return expected;
            }
            if (taken < 0 && outcome.error == darwin::kEAGAIN) {
                // One wait per interruption, and the one that ends it.
                for (int wait = 0; wait <= outcome.interrupted_waits; ++wait) {
                    // With interrupted_waits at 2 this records three waits; the request is then
                    // repeated unless the wait failed.
                    expected.events.push_back({Event::Kind::kWait, {}});
                }
                line_done = outcome.wait_error != 0;
                continue;
            }
            // EINTR makes the request again; nothing taken, or any other
            // error, gives the line up.
            line_done = taken == 0 || outcome.error != darwin::kEINTR;
        }
    }
    return expected;
}
