#pragma once
// Host-order writing and bounds-checked reading of the camera bus's little structs.

#include "platform/bytes.hpp"
#include "platform/coremedia/media_time.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace orvane::platform::cmio::wire {

class Writer {
public:
    template <typename T>
    Writer& put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &value, sizeof(T));
        return *this;
    }
    Writer& time(const coremedia::MediaTime& t) {
        return put<std::int64_t>(t.valid ? t.value : 0).put<std::int32_t>(t.valid ? t.timescale : 0);
    }
    Writer& raw(ByteView bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // u32 length, then the bytes.
    Writer& blob(ByteView bytes) { return put<std::uint32_t>(static_cast<std::uint32_t>(bytes.size())).raw(bytes); }
    Writer& string(const std::string& text) {
        return blob(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    Bytes& bytes() { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// Every read after the first short one fails; ok() tells whether all reads fitted.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (!ok_ || bytes_.size() - pos_ < sizeof(T)) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    coremedia::MediaTime time() {
        auto value = get<std::int64_t>();
        auto scale = get<std::int32_t>();
        return coremedia::MediaTime::make(value, scale);
    }
    ByteView raw(std::size_t n) {
        if (!ok_ || bytes_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        auto view = bytes_.subspan(pos_, n);
        pos_ += n;
        return view;
    }
    // A u32-length blob; fails when longer than limit or than what is left.
    ByteView blob(std::size_t limit) {
        auto n = get<std::uint32_t>();
        if (!ok_) return {};
        if (n > limit) {
            ok_ = false;
            tooLong_ = true;
            return {};
        }
        return raw(n);
    }

    bool ok() const { return ok_; }
    bool tooLong() const { return tooLong_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    ByteView bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
    bool tooLong_ = false;
};

}  // namespace orvane::platform::cmio::wire
