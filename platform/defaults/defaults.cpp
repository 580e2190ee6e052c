#include "platform/defaults/defaults.hpp"

#include "platform/oslog/logger.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace orvane::platform::defaults {

namespace {

const oslog::Logger& log() {
    static const oslog::Logger logger("com.vextor82.orvane.platform", "Defaults");
    return logger;
}

nlohmann::json toJson(const Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes>) return {{"data", base64Encode(v)}};
            else return v;
        },
        value);
}

std::optional<Value> fromJson(const nlohmann::json& j) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;  // out of range: it would wrap to a negative number
    }
    if (j.is_number_integer()) return Value{j.get<std::int64_t>()};
    if (j.is_string()) return Value{j.get<std::string>()};
    if (j.is_array()) {
        StringArray out;
        for (const auto& e : j) {
            if (!e.is_string()) return std::nullopt;
            out.push_back(e.get<std::string>());
        }
        return Value{std::move(out)};
    }
    if (j.is_object() && j.size() == 1 && j.contains("data") && j["data"].is_string()) {
        if (auto bytes = base64Decode(j["data"].get<std::string>())) return Value{std::move(*bytes)};
    }
    return std::nullopt;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<Value> MemoryDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    changed(values_);
}

void MemoryDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return;
    values_.erase(it);
    changed(values_);
}

std::filesystem::path JsonFileDefaults::standardPath() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".config";
    else base = "/tmp";
    return base / "OrvaneCam" / "defaults.json";
}

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : path_(std::move(file)) {
    const auto keepInMemory = [this](const std::string& why) {
        persists_ = false;
        log().error("defaults file {} {}; it is left as it is and settings stay in memory for this run", path_.string(),
                    why);
    };
    // Non-blocking, so that a FIFO at the path cannot hold the start-up.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) keepInMemory(fmt::format("cannot be opened ({})", std::strerror(errno)));
        return;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        keepInMemory(fmt::format("cannot be examined ({})", std::strerror(errno)));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        keepInMemory("is not a regular file");
        return;
    }
    std::string text;
    if (static_cast<std::uintmax_t>(info.st_size) <= maxFileSize) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                keepInMemory(fmt::format("cannot be read ({})", std::strerror(errno)));
                return;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    auto json = static_cast<std::uintmax_t>(info.st_size) <= maxFileSize
                    ? nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)
                    : nlohmann::json();
    if (!json.is_object()) {
        std::error_code ec;
        auto aside = path_;
        aside += ".unreadable";
        std::filesystem::rename(path_, aside, ec);
        if (ec) {
            keepInMemory(fmt::format("is unreadable and cannot be moved aside ({})", ec.message()));
            return;
        }
        if (static_cast<std::uintmax_t>(info.st_size) > maxFileSize) {
            log().error("defaults file {} is larger than {} bytes; kept as {}", path_.string(), maxFileSize,
                        aside.string());
        } else {
            log().error("defaults file {} is unreadable; kept as {}", path_.string(), aside.string());
        }
        return;
    }
    for (const auto& [key, j] : json.items()) {
        if (auto v = fromJson(j)) values_.emplace(key, std::move(*v));
        else log().error("defaults file {}: value of \"{}\" has no known type; left out", path_.string(), key);
    }
}

void JsonFileDefaults::changed(const Map& values) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : values) json[key] = toJson(value);
    const std::string text = json.dump(2) + "\n";

    if (!persists_) return;
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    // A temporary name of this write's own, in the same directory: another
    // process writing the same file at the same time must not share it.
    auto temp = path_;
    temp += ".XXXXXX";
    std::string tempName = temp.string();
    int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
    temp = tempName;
    if (fd < 0) {
        log().error("cannot write defaults file {}: {}", temp.string(), std::strerror(errno));
        return;
    }
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        if (ok) savedErrno = errno;
        ::unlink(temp.c_str());
        log().error("cannot write defaults file {}: {}", path_.string(), std::strerror(savedErrno));
    }
}

}  // namespace orvane::platform::defaults
