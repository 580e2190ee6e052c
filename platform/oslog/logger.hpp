#pragma once
// The system log: one Logger per (subsystem, category), four levels.
// Lines go to journald when a journal socket exists, else to stderr; tests
// swap in a capture sink for the whole process with ScopedLogCapture.

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::oslog {

enum class Level { debug, info, notice /* the system log's "default" level */, error };

std::string_view levelName(Level level);

struct LogRecord {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Keeps every record in memory; thread safe.
class CaptureSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    // Messages only, optionally of one category.
    std::vector<std::string> messages(std::string_view category = {}) const;
    bool contains(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// journald when /run/systemd/journal/socket exists, else stderr. Both take a
// message with its length, NULs included.
std::shared_ptr<LogSink> makeSystemSink();
// One line per record on a stream: "[subsystem:category] level: message".
std::shared_ptr<LogSink> makeStreamSink(std::FILE* out);

// The sink every Logger writes to. Replaced only by ScopedLogCapture in tests.
std::shared_ptr<LogSink> currentSink();

class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(Level level, std::string message) const;

    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::info, fmt::format(format, std::forward<Args>(args)...));
    }
    // The system log's "default" level.
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::notice, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::error, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::debug, fmt::format(format, std::forward<Args>(args)...));
    }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace orvane::platform::oslog

namespace orvane {
namespace oslog = platform::oslog;
}
