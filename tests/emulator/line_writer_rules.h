#pragma once

#include "write_script.h"

#include <string>
#include <vector>

// What the line writer's rules say a program must do on standard output when
// its write requests meet `script`: the requests and waits, in order, and how
// the run ends. Written from the rules alone: each line is one request;
// a short write is continued with the bytes not yet taken; EINTR is made
// again; EAGAIN is waited out with a wait that has no timeout, made again
// while it is interrupted, then the request is made again, but a wait that
// fails gives up that line; EPIPE ends the process by SIGPIPE, whatever the
// SIGPIPE it started with; any other error, or a request that takes
// nothing, gives up that line and goes on with the next; after the last
// line the program returns.
struct ExpectedRun {
    std::vector<Event> events;
    Ending ending = Ending::kReturned;
};

ExpectedRun what_the_rules_say(const std::vector<std::string>& lines, const WriteScript& script);
