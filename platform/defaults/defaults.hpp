#pragma once
// The user's defaults: a typed key-value store. A value keeps the type it was
// stored with (data, text, text list, integer); a reader of another type sees
// nothing, so the integer 60 and the text "60" stay apart.

#include "platform/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::platform::defaults {

using StringArray = std::vector<std::string>;
using Value = std::variant<Bytes, std::string, StringArray, std::int64_t>;

class Defaults {
public:
    virtual ~Defaults() = default;

    virtual std::optional<Value> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;

    std::optional<Bytes> data(std::string_view key) const { return as<Bytes>(key); }
    std::optional<std::string> string(std::string_view key) const { return as<std::string>(key); }
    std::optional<StringArray> stringArray(std::string_view key) const { return as<StringArray>(key); }
    std::optional<std::int64_t> integer(std::string_view key) const { return as<std::int64_t>(key); }

private:
    template <typename T>
    std::optional<T> as(std::string_view key) const {
        auto v = object(key);
        if (!v) return std::nullopt;
        if (auto* p = std::get_if<T>(&*v)) return std::move(*p);
        return std::nullopt;
    }
};

// Values in memory only; thread safe.
class MemoryDefaults : public Defaults {
public:
    std::optional<Value> object(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

protected:
    using Map = std::map<std::string, Value, std::less<>>;
    // Runs under the lock after every change.
    virtual void changed(const Map&) {}

    mutable std::mutex mutex_;
    Map values_;
};

// Values in a JSON file, read when opened and written whole after every change
// (temporary file, fsync, rename), so a crash leaves the old or the new file.
// Integers are JSON numbers, texts JSON strings, text lists JSON arrays and data
// {"data": "<base64>"}; a number outside the signed 64-bit range reads as absent.
// A file that is no JSON object, or larger than maxFileSize, is kept beside as
// "<name>.unreadable" and the store starts empty. A file that exists but cannot
// be opened or read (say, owned by another user), or that is no regular file
// (a FIFO, a directory), is never replaced: it is left as it is, with a line
// saying why, and the store keeps its values in memory only for this run.
class JsonFileDefaults final : public MemoryDefaults {
public:
    // Far above any settings file this program writes.
    static constexpr std::uintmax_t maxFileSize = 4 * 1024 * 1024;

    explicit JsonFileDefaults(std::filesystem::path file = standardPath());

    // $XDG_CONFIG_HOME/OrvaneCam/defaults.json, else ~/.config/OrvaneCam/defaults.json.
    static std::filesystem::path standardPath();
    const std::filesystem::path& path() const { return path_; }
    // False when the file could not be read and is left alone: changes stay in memory.
    bool persists() const { return persists_; }

private:
    void changed(const Map& values) override;
    std::filesystem::path path_;
    bool persists_ = true;
};

}  // namespace orvane::platform::defaults

namespace orvane {
namespace defaults = platform::defaults;
}
