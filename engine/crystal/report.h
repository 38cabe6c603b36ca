// The engine's one reporting path: every line the engine prints goes through here, to standard
// output (messages, print-outs) or standard error (write failures of the database file and the
// like).  Standard output of a worker thread goes to that thread's sink when one is set, so that
// the calling thread prints the lines in order.
#pragma once

#include <string>
#include <string_view>

namespace kyros {

// Text with its own line ends to standard output, or to this thread's output sink; false when
// standard output refused it.
bool put_text(std::string_view text);
// printf-style text to the same place.
[[gnu::format(printf, 1, 2)]] void put_textf(const char* format, ...);
// Text with its own line ends to standard error; false when it was refused.
bool put_error(std::string_view text);
// `what`, ": " and the system's description of the last error (errno), on standard error.
void put_system_error(const char* what);
// Hands what was written to standard output to the system now.
void flush_output();

// Sets this thread's output sink (nullptr: standard output again) and returns the previous one.
std::string* set_output_sink(std::string* sink);

// While it lives, this thread's standard output is appended to `text`.
class OutputCapture {
public:
    explicit OutputCapture(std::string& text) : before_(set_output_sink(&text)) {}
    ~OutputCapture() { set_output_sink(before_); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

private:
    std::string* before_;
};

}  // namespace kyros
