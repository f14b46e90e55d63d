/*
 * Builds each log line whole in memory (local time with milliseconds, severity, escaped text) and
 * writes it to standard error under one process-wide mutex, flushing at once. exit_unrecoverable
 * logs the same way, falls back to raw write() calls if building the line throws, and then ends
 * the process with _exit.
 */
#include "host_log.h"

#include <unistd.h>

#include <cstdlib>

#include "extensions/shown_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zem::host {

namespace {

// Serializes the fwrite and fflush of every line.
std::mutex g_log_mutex;

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // localtime_r fills the caller's struct rather than shared static storage.
    localtime_r(&t, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // The milliseconds, 0 to 999, go behind the seconds as three digits: 7 ms becomes ".007".
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

} // namespace

void log_line(std::string_view severity, std::string_view text) {
    std::string line = timestamp();
    line += ' ';
    line += severity;
    line += ' ';
    line += zem::text::escaped(text);
    line += '\n';
    // The lock is taken only after the line is built, so formatting runs outside it.
    const std::lock_guard lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void exit_unrecoverable(std::string_view text, std::string_view detail) noexcept {
    try {
        // Building the strings can throw when memory is short.
        log_line("ERROR", std::string(text) + (detail.empty() ? "" : ": ") + std::string(detail));
    } catch (...) {
        // Without the time stamp: this needs no memory.
        static const char prefix[] = "ERROR ";
        (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        // The separator is written only when there is a detail, as on the normal path.
        if (!detail.empty()) {
            (void)!::write(STDERR_FILENO, ": ", 2);
            (void)!::write(STDERR_FILENO, detail.data(), detail.size());
        }
        (void)!::write(STDERR_FILENO, "\n", 1);
    }
    ::_exit(EXIT_FAILURE);
}

} // namespace zem::host
