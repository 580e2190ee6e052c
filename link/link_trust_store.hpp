#pragma once
// The peers a user approved. The service asks the store after a peer has proven
// its key: a trusted key is established at once, an unknown one waits for the
// user, and approving a peer trusts it.

#include "link/link_peer_identity.hpp"
#include "platform/defaults/defaults.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::link {

class LinkTrustStore {
public:
    virtual ~LinkTrustStore() = default;

    // Is this key in the store.
    virtual bool isTrusted(ByteView publicKey) const = 0;
    // Adds or updates a peer.
    virtual void trust(const LinkPeerIdentity& peer) = 0;
    // Empties the store.
    virtual void forgetAll() = 0;
    // The store holds at least one peer.
    virtual bool hasAny() const = 0;
    // Every stored peer, by lower-cased name, then by fingerprint.
    virtual std::vector<LinkPeerIdentity> knownPeers() const = 0;
};

// Keeps the trusted peers in the user's defaults as a JSON array under "link.trustedPeers.v2":
//   [{"publicKey": "<base64 of the 32-byte key>", "name": "<display name>"}, ...]
// stored as a data value. The older "link.trustedPeers" list (base64 keys only) is
// read when the current value is absent or unreadable, migrated to the current form
// with empty names, never written, and removed by forgetAll().
//
// Nothing is cached: every call reads the defaults afresh, so stores over the same
// defaults see each other's writes. trust() is a read-modify-write and is not atomic
// across stores or processes.
class UserDefaultsTrustStore final : public LinkTrustStore {
public:
    static constexpr std::string_view key = "link.trustedPeers.v2";
    static constexpr std::string_view legacyKey = "link.trustedPeers";

    struct StoredPeer {
        std::string publicKey;  // base64 text; the identity of an entry
        std::string name;       // may be empty
        bool operator==(const StoredPeer&) const = default;
    };
    // Stored peers by their base64 key text.
    using Entries = std::map<std::string, StoredPeer, std::less<>>;

    explicit UserDefaultsTrustStore(std::shared_ptr<defaults::Defaults> defaults);

    bool isTrusted(ByteView publicKey) const override;
    void trust(const LinkPeerIdentity& peer) override;
    void forgetAll() override;
    bool hasAny() const override;
    std::vector<LinkPeerIdentity> knownPeers() const override;

    // The entries as stored; migrates the older list when that is all there is.
    Entries load() const;
    // Writes the entries as the current form. Nothing is written when encoding fails.
    void save(const Entries& entries) const;

private:
    std::shared_ptr<defaults::Defaults> defaults_;
};

}  // namespace orvane::link
