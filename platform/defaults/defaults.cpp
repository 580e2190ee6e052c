#include "platform/defaults/defaults.hpp"

#include "platform/oslog/logger.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        std::error_code ec;
        auto aside = path_;
        aside += ".unreadable";
        std::filesystem::rename(path_, aside, ec);
        log().error("defaults file {} is unreadable; kept as {}", path_.string(), aside.string());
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

    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    auto temp = path_;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
