#pragma once

// SIGPIPE's state when a program starts: its default action, ignored, or
// blocked. A program must die by SIGPIPE on a broken pipe from each of them.
enum class Sigpipe { kDefault, kIgnored, kBlocked };
