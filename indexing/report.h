// The one way the indexing module prints.  Lines go to standard output through the standard
// stream in its default number format (six significant digits) and are flushed; the few failures
// that belong on standard error are written there after what standard output holds.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iostream>

namespace xidex {

// The items printed one after another, with no separator, then a line end.
template <class... Items>
void print_line(const Items &...items) {
    (std::cout << ... << items) << std::endl;
}

// The items printed one after another, with no line end.
template <class... Items>
void print_text(const Items &...items) {
    (std::cout << ... << items) << std::flush;
}

// A printf-style text on standard output; the format carries its own line ends.
[[gnu::format(printf, 1, 2)]] inline void print_formatted(const char *format, ...) {
    std::cout << std::flush;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// A printf-style text on standard error, after what standard output holds.
[[gnu::format(printf, 1, 2)]] inline void report_error(const char *format, ...) {
    std::cout << std::flush;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// "what: <description of the system error err>" on standard error, after standard output.
inline void report_system_error(const char *what, int err) {
    std::cout << std::flush;
    errno = err;
    std::perror(what);
    std::fflush(stderr);
}

}  // namespace xidex
