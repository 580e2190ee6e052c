#pragma once
// The formats the virtual camera offers on both of its streams, and one stream's
// catalogue of them with its active index.
//
// The app never scales video: it pushes frames at the size the phone encodes, turned
// by quarter turns. So beside the six stream configurations the camera offers their
// portrait swaps and every size the phone produces from another source aspect.

#include "link/stream_config.hpp"
#include "platform/cmio/properties.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvane::extension {

// The offered configurations, in their fixed order (54 today); built once, thread-safely.
const std::vector<link::StreamConfig>& offeredConfigs();
// One BGRA stream format per offered configuration, index for index, with minimum and
// maximum frame duration 1/fps and no list of valid durations.
const std::vector<cmio::StreamFormat>& offeredStreamFormats();

// Index of the first offered configuration of this size and rate.
std::optional<int> offeredConfigIndex(int width, int height, int fps);
// Index of the first offered configuration of this size at any rate (the 30 fps one,
// which precedes its twin at 60).
std::optional<int> offeredConfigIndex(int width, int height);

class StreamFormatError : public std::runtime_error {
public:
    enum class Kind { unsupportedFormatIndex };

    static StreamFormatError unsupportedFormatIndex(int index);

    Kind kind() const { return kind_; }
    int index() const { return index_; }
    // The text a client is shown.
    std::string localizedDescription() const { return what(); }

private:
    StreamFormatError(Kind kind, int index, const std::string& text)
        : std::runtime_error(text), kind_(kind), index_(index) {}
    Kind kind_;
    int index_;
};

// One stream's formats and active format. The active index is read by property requests
// on the client queue and moved there and by format adoption on the pump queue, so it
// is guarded here.
class StreamFormatCatalog {
public:
    explicit StreamFormatCatalog(std::vector<cmio::StreamFormat> formats = offeredStreamFormats());

    const std::vector<cmio::StreamFormat>& formats() const { return formats_; }
    // Exactly the active format index and the frame duration.
    const cmio::PropertyKeys& availableProperties() const { return availableProperties_; }
    int activeFormatIndex() const;

    // Makes index active. Absent when it already is (nothing to announce), else the
    // properties to announce: the index and that format's minimum frame duration.
    // Throws StreamFormatError (unsupportedFormatIndex) outside the list; nothing changes then.
    std::optional<cmio::StreamProperties> setActiveFormatIndex(int index);

    // The active format; the first when the index is outside the list; absent for an empty list.
    std::optional<cmio::StreamFormat> activeFormat() const;

private:
    const std::vector<cmio::StreamFormat> formats_;
    const cmio::PropertyKeys availableProperties_;
    mutable std::mutex mutex_;
    int activeFormatIndex_ = 0;
};

}  // namespace orvane::extension
