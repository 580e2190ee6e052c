#include "platform/oslog/logger.hpp"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace orvane::platform::oslog {

std::string_view levelName(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "default";
    case Level::error: return "error";
    }
    return "info";
}

void CaptureSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (category.empty() || r.category == category) out.push_back(r.message);
    }
    return out;
}

bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const LogRecord& r) { return r.message == message; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

namespace {

int priorityOf(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    }
    return LOG_INFO;
}

class JournalSink final : public LogSink {
public:
    void write(const LogRecord& r) override {
        // Every field goes with its length, so a NUL in a message cannot cut it short.
        const std::string message = "MESSAGE=" + r.message;
        const std::string priority = "PRIORITY=" + std::to_string(priorityOf(r.level));
        const std::string subsystem = "SUBSYSTEM=" + r.subsystem;
        const std::string category = "CATEGORY=" + r.category;
        const iovec fields[] = {field(message), field(priority), field(subsystem), field(category)};
        sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
    }

private:
    static iovec field(const std::string& text) {
        return iovec{const_cast<char*>(text.data()), text.size()};
    }
};

class StreamSink final : public LogSink {
public:
    explicit StreamSink(std::FILE* out) : out_(out) {}

    void write(const LogRecord& r) override {
        std::lock_guard lock(mutex_);
        const std::string line = "[" + r.subsystem + ":" + r.category + "] " + std::string(levelName(r.level)) +
                                 ": " + r.message + "\n";
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    std::mutex mutex_;
};

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink = makeSystemSink();
};

SinkSlot& slot() {
    static SinkSlot instance;
    return instance;
}

}  // namespace

std::shared_ptr<LogSink> makeSystemSink() {
    if (::access("/run/systemd/journal/socket", W_OK) == 0) return std::make_shared<JournalSink>();
    return makeStreamSink(stderr);
}

std::shared_ptr<LogSink> makeStreamSink(std::FILE* out) { return std::make_shared<StreamSink>(out); }

std::shared_ptr<LogSink> currentSink() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.sink;
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    previous_ = s.sink;
    s.sink = sink_;
}

ScopedLogCapture::~ScopedLogCapture() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.sink = previous_;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(Level level, std::string message) const {
    currentSink()->write(LogRecord{subsystem_, category_, level, std::move(message)});
}

}  // namespace orvane::platform::oslog
