/*
 * Sends engine text to standard output, or to a per-thread string sink when one is set. Error text
 * always goes to standard error. Because the sink pointer is thread_local, each thread captures
 * only its own output; set_output_sink returns the previous sink so that captures can nest.
 */
#include "crystal/report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kyros {

namespace {
thread_local std::string* output_sink = nullptr;
}  // namespace

bool put_text(std::string_view text) {
    if (output_sink == nullptr) return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    output_sink->append(text);
    return true;
}

void put_textf(const char* format, ...) {
    std::va_list args, again;
    va_start(args, format);
    // The first vsnprintf consumes args, so the copy is needed for the second, formatting pass.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // An empty result or an encoding error (n <= 0) writes nothing.
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        put_text(std::string_view(text.data(), static_cast<size_t>(n)));
    }
    va_end(again);
}

bool put_error(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
}

void put_system_error(const char* what) { std::perror(what); }

void flush_output() {
    // Text in a sink has nothing to flush.
    if (output_sink == nullptr) std::fflush(stdout);
}

std::string* set_output_sink(std::string* sink) {
    std::string* old = output_sink;
    output_sink = sink;
    return old;
}

}  // namespace kyros
