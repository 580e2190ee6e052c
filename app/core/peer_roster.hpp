#pragma once
// The controller's picture of the phones the user can link with: the user's choice,
// the phones the latest discovery saw, the fingerprints of phones that linked, and the
// phones that refused this computer and why. From it come the rows of the "Link with"
// choice and the dial aim, the one rule that decides which phone may be dialed.
// Plain values, equal member by member.
//
// Names are ordered by their code points (the byte order of their UTF-8), with no
// locale rules, so "Z" sorts before "a".

#include "link/link_pairing.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::app {

// The user's choice of phone: one phone by the name discovery reports it under, or any.
class PeerSelection {
public:
    enum class Kind { named, anyDevice };

    static PeerSelection named(std::string name) { return PeerSelection(Kind::named, std::move(name)); }
    static PeerSelection anyDevice() { return PeerSelection(Kind::anyDevice, {}); }

    Kind kind() const { return kind_; }
    bool isAnyDevice() const { return kind_ == Kind::anyDevice; }
    // The chosen name; absent for anyDevice.
    std::optional<std::string> name() const;

    bool operator==(const PeerSelection&) const = default;

private:
    PeerSelection(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;  // empty for anyDevice
};

// Why a phone refused this computer.
class DeclineNote {
public:
    enum class Kind { choseAnother, updateRequired };

    // The phone is linked with another device, named by the text.
    static DeclineNote choseAnother(std::string otherDevice) {
        return DeclineNote(Kind::choseAnother, std::move(otherDevice));
    }
    // The phone speaks a newer protocol than this app.
    static DeclineNote updateRequired() { return DeclineNote(Kind::updateRequired, {}); }

    Kind kind() const { return kind_; }
    // The other device of choseAnother; empty for updateRequired.
    const std::string& otherDevice() const { return otherDevice_; }

    bool operator==(const DeclineNote&) const = default;

private:
    DeclineNote(Kind kind, std::string otherDevice) : kind_(kind), otherDevice_(std::move(otherDevice)) {}
    Kind kind_;
    std::string otherDevice_;
};

// Whom the link may dial.
class DialAim {
public:
    enum class Kind { only, anyDevice, nothing };

    static DialAim only(std::string name) { return DialAim(Kind::only, std::move(name)); }
    static DialAim anyDevice() { return DialAim(Kind::anyDevice, {}); }
    static DialAim nothing() { return DialAim(Kind::nothing, {}); }

    Kind kind() const { return kind_; }
    // The phone of `only`; empty otherwise.
    const std::string& name() const { return name_; }
    // The service's dial selection for this aim, one to one.
    link::LinkDialSelection dialSelection() const;

    bool operator==(const DialAim&) const = default;

private:
    DialAim(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

// One entry of the "Link with" choice; its name is its identity.
struct PeerRow {
    std::string name;
    std::optional<std::string> fingerprint;
    bool isReachable = false;
    bool isSelected = false;
    std::optional<DeclineNote> decline;

    // "Selected", "Available", "Not selected on <name> (it chose <other>)", … (see the .cpp).
    std::string statusText() const;

    bool operator==(const PeerRow&) const = default;
};

struct PeerRoster {
    PeerSelection selection = PeerSelection::anyDevice();
    // Names in the latest discovery result, plus those that linked since.
    std::set<std::string> reachable;
    // Fingerprints of phones that linked while their fingerprint was known.
    std::map<std::string, std::string> fingerprints;
    std::map<std::string, DeclineNote> declines;

    // One row per name that is reachable, declined or selected, in name order.
    std::vector<PeerRow> rows() const;
    // named(n): nothing when n declined, else only(n), reachable or not. anyDevice:
    // anyDevice without declines; else the first reachable phone in name order that did
    // not decline, or nothing.
    DialAim dialAim() const;

    bool operator==(const PeerRoster&) const = default;
};

}  // namespace orvane::app

template <>
struct std::hash<orvane::app::PeerSelection> {
    // anyDevice hashes the discriminator 0; named the discriminator 1, then the name.
    std::size_t operator()(const orvane::app::PeerSelection& selection) const noexcept;
};
