#include "link/link_trust_store.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvane::link {

namespace {

using Entries = UserDefaultsTrustStore::Entries;

// --- Ordering of names -------------------------------------------------------
// Names are ordered by their Unicode default lower-case form (never the C or the
// user's locale, so a Turkish or Lithuanian locale changes nothing), compared as
// scalar values after canonical composition; equal names fall back to fingerprints.

// Word_Break MidLetter, MidNumLet and Single_Quote: part of Case_Ignorable besides
// the general categories checked below.
bool isWordMidPunctuation(gunichar c) {
    switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        return false;
    }
}

bool isCaseIgnorable(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        return isWordMidPunctuation(c);
    }
}

bool isCased(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
        return true;
    default:
        // Letter-like symbols with case (Roman numerals, circled letters).
        return g_unichar_tolower(c) != c || g_unichar_toupper(c) != c;
    }
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool isFinalSigma(const std::vector<gunichar>& text, std::size_t at) {
    bool casedBefore = false;
    for (std::size_t i = at; i-- > 0;) {
        if (isCaseIgnorable(text[i])) continue;
        casedBefore = isCased(text[i]);
        break;
    }
    if (!casedBefore) return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (isCaseIgnorable(text[i])) continue;
        return !isCased(text[i]);
    }
    return true;
}

// The full default lower-case mapping: the simple mapping of every scalar, with the
// two language-independent special cases (dotted capital I and final sigma).
std::vector<gunichar> lowerCased(const std::vector<gunichar>& text) {
    std::vector<gunichar> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const gunichar c = text[i];
        if (c == 0x0130) {
            out.push_back(0x0069);
            out.push_back(0x0307);
        } else if (c == 0x03A3) {
            out.push_back(isFinalSigma(text, i) ? 0x03C2 : 0x03C3);
        } else {
            out.push_back(g_unichar_tolower(c));
        }
    }
    return out;
}

// One NUL-free run of text lower-cased and composed.
std::string sortKeyOfRun(std::string_view run) {
    if (!g_utf8_validate(run.data(), static_cast<gssize>(run.size()), nullptr)) return std::string(run);
    std::vector<gunichar> scalars;
    for (const char* p = run.data(); p < run.data() + run.size(); p = g_utf8_next_char(p)) {
        scalars.push_back(g_utf8_get_char(p));
    }
    std::string lowered;
    for (gunichar c : lowerCased(scalars)) {
        char buffer[6];
        lowered.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
    }
    gchar* composed = g_utf8_normalize(lowered.data(), static_cast<gssize>(lowered.size()),
                                       G_NORMALIZE_DEFAULT_COMPOSE);
    if (!composed) return lowered;
    std::string out(composed);
    g_free(composed);
    return out;
}

// The name's lower-cased, composed UTF-8; UTF-8 order is scalar-value order. GLib
// stops at NUL, so a name holding U+0000 is keyed run by run (U+0000 sorts lowest,
// as it does among scalars, and no cased letter crosses it).
std::string sortKey(std::string_view name) {
    std::string out;
    for (std::size_t start = 0;;) {
        const auto nul = name.find('\0', start);
        out += sortKeyOfRun(name.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) return out;
        out.push_back('\0');
        start = nul + 1;
    }
}

// --- Stored form ---------------------------------------------------------------

std::optional<Entries> decodeStored(const Bytes& data) {
    const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    Entries entries;
    for (const auto& element : json) {
        if (!element.is_object()) return std::nullopt;
        auto publicKey = element.find("publicKey");
        auto name = element.find("name");
        if (publicKey == element.end() || !publicKey->is_string() || name == element.end() || !name->is_string()) {
            return std::nullopt;
        }
        auto text = publicKey->get<std::string>();
        entries.insert_or_assign(text, UserDefaultsTrustStore::StoredPeer{text, name->get<std::string>()});
    }
    return entries;
}

}  // namespace

UserDefaultsTrustStore::UserDefaultsTrustStore(std::shared_ptr<defaults::Defaults> defaults)
    : defaults_(std::move(defaults)) {}

Entries UserDefaultsTrustStore::load() const {
    if (auto data = defaults_->data(key)) {
        if (auto entries = decodeStored(*data)) return std::move(*entries);
    }
    auto legacy = defaults_->stringArray(legacyKey);
    if (!legacy || legacy->empty()) return {};
    Entries entries;
    for (const auto& text : *legacy) entries.insert_or_assign(text, StoredPeer{text, ""});
    save(entries);
    return entries;
}

void UserDefaultsTrustStore::save(const Entries& entries) const {
    std::string text;
    try {
        auto array = nlohmann::json::array();
        for (const auto& [_, peer] : entries) array.push_back({{"publicKey", peer.publicKey}, {"name", peer.name}});
        // A name that is not valid UTF-8 is stored with U+FFFD in place of the bad
        // bytes rather than losing the whole write.
        text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    defaults_->set(key, Bytes(text.begin(), text.end()));
}

bool UserDefaultsTrustStore::isTrusted(ByteView publicKey) const {
    return load().contains(base64Encode(publicKey));
}

void UserDefaultsTrustStore::trust(const LinkPeerIdentity& peer) {
    auto entries = load();
    auto text = base64Encode(peer.publicKey);
    if (peer.name.empty() && entries.contains(text)) return;  // an empty name never erases a stored one
    entries.insert_or_assign(text, StoredPeer{text, peer.name});
    save(entries);
}

void UserDefaultsTrustStore::forgetAll() {
    defaults_->remove(key);
    defaults_->remove(legacyKey);
}

bool UserDefaultsTrustStore::hasAny() const { return !load().empty(); }

std::vector<LinkPeerIdentity> UserDefaultsTrustStore::knownPeers() const {
    struct Sorted {
        std::string nameKey;
        std::string fingerprint;
        LinkPeerIdentity identity;
    };
    std::vector<Sorted> sorted;
    for (const auto& [text, peer] : load()) {
        auto bytes = base64Decode(text);
        if (!bytes) continue;
        LinkPeerIdentity identity{std::move(*bytes), peer.name};
        sorted.push_back({sortKey(identity.name), identity.fingerprint(), std::move(identity)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        return std::tie(a.nameKey, a.fingerprint) < std::tie(b.nameKey, b.fingerprint);
    });
    std::vector<LinkPeerIdentity> out;
    out.reserve(sorted.size());
    for (auto& s : sorted) out.push_back(std::move(s.identity));
    return out;
}

}  // namespace orvane::link
