#include "link/link_trust_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::link {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Keys whose fingerprint order differs from the order of their base64 texts, so a
// sort by fingerprint is told apart from the order entries are kept in:
//   key(0) 6668-…  AAAA…   key(1) 72CD-…  AQEB…   key(3) 648A-…  AwMD…   key(5) F849-…  BQUF…
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
std::string keyText(std::uint8_t fill) { return base64Encode(key(fill)); }

Bytes dataOf(const json& j) {
    auto text = j.dump();
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> namesOf(const std::vector<LinkPeerIdentity>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.name);
    return out;
}

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::path(testing::TempDir()) / "trust-store-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class TrustStore : public testing::Test {
protected:
    std::shared_ptr<defaults::MemoryDefaults> defaults = std::make_shared<defaults::MemoryDefaults>();
    UserDefaultsTrustStore store{defaults};

    // The current value parsed; fails the test when it is missing or not JSON.
    json stored() const {
        auto data = defaults->data(UserDefaultsTrustStore::key);
        if (!data) {
            ADD_FAILURE() << "no data value under " << UserDefaultsTrustStore::key;
            return json();
        }
        return json::parse(data->begin(), data->end());
    }
    void setStored(const json& j) { defaults->set(UserDefaultsTrustStore::key, dataOf(j)); }
    void setLegacy(defaults::StringArray keys) { defaults->set(UserDefaultsTrustStore::legacyKey, std::move(keys)); }
};

TEST_F(TrustStore, ZeroKeyTextIsFortyThreeLettersAThenOnePad) {
    store.trust({key(0), "Pixel"});
    EXPECT_EQ(stored(), json::parse(R"([{"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","name":"Pixel"}])"));
}

TEST(TrustStoreEmpty, ReadsAsEmptyAndWritesNothing) {
    ScratchDir dir;
    auto file = dir.path() / "defaults.json";
    auto defaults = std::make_shared<defaults::JsonFileDefaults>(file);
    UserDefaultsTrustStore store(defaults);
    EXPECT_FALSE(store.hasAny());
    EXPECT_TRUE(store.knownPeers().empty());
    EXPECT_FALSE(store.isTrusted(key(0)));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TrustStore, TrustAddsRenamesAndNeverErasesANameWithAnEmptyOne) {
    store.trust({key(1), "Ann"});
    EXPECT_TRUE(store.isTrusted(key(1)));
    EXPECT_FALSE(store.isTrusted(key(0)));
    EXPECT_TRUE(store.hasAny());

    store.trust({key(1), ""});
    EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{key(1), "Ann"}}));

    store.trust({key(1), "Bob"});
    EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{key(1), "Bob"}}));

    // An empty name is kept for a key the store does not hold yet.
    store.trust({key(0), ""});
    EXPECT_TRUE(store.isTrusted(key(0)));

    // Written compact, each object with exactly its two string members.
    auto data = defaults->data(UserDefaultsTrustStore::key);
    ASSERT_TRUE(data);
    const std::string text(data->begin(), data->end());
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    auto j = json::parse(text);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    for (const auto& element : j) {
        EXPECT_EQ(element.size(), 2u);
        EXPECT_EQ(element.at("publicKey").get<std::string>().size(), 44u);
        EXPECT_TRUE(element.at("name").is_string());
    }
}

TEST_F(TrustStore, LegacyListIsMigratedWithEmptyNamesAndLeftUntouched) {
    setLegacy({keyText(1), keyText(0)});
    EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{key(0), ""}, {key(1), ""}}));

    auto migrated = stored();
    ASSERT_TRUE(migrated.is_array());
    EXPECT_EQ(migrated.size(), 2u);
    for (const auto& element : migrated) EXPECT_EQ(element.at("name"), "");
    EXPECT_EQ(defaults->stringArray(UserDefaultsTrustStore::legacyKey), (defaults::StringArray{keyText(1), keyText(0)}));

    // From now on the current form is what counts.
    store.trust({key(1), "Ann"});
    EXPECT_EQ(namesOf(store.knownPeers()), (std::vector<std::string>{"", "Ann"}));
}

TEST_F(TrustStore, EmptyLegacyListIsNotMigrated) {
    setLegacy({});
    EXPECT_FALSE(store.hasAny());
    EXPECT_FALSE(defaults->object(UserDefaultsTrustStore::key));
}

TEST_F(TrustStore, UnreadableCurrentValueReadsAsAbsent) {
    struct Case { const char* what; defaults::Value value; };
    const Case cases[] = {
        {"not JSON", bytesOf("[{\"publicKey\":")},
        {"an object, not an array", dataOf(json::object())},
        {"an element that is not an object", dataOf(json::array({1}))},
        {"a missing name", dataOf(json::parse(R"([{"publicKey":"AAAA"}])"))},
        {"a name that is a number", dataOf(json::parse(R"([{"publicKey":"AAAA","name":3}])"))},
        {"a null public key", dataOf(json::parse(R"([{"publicKey":null,"name":""}])"))},
        {"one bad element among good ones",
         dataOf(json::parse(R"([{"publicKey":"AAAA","name":"a"},{"publicKey":"AQEB"}])"))},
        {"valid JSON stored as text instead of data", std::string(R"([{"publicKey":"AAAA","name":"a"}])")},
    };
    for (const auto& [what, value] : cases) {
        SCOPED_TRACE(what);
        {
            // Without an older list the store is empty until the next trust overwrites it.
            auto defaults = std::make_shared<defaults::MemoryDefaults>();
            UserDefaultsTrustStore store(defaults);
            defaults->set(UserDefaultsTrustStore::key, value);
            EXPECT_FALSE(store.hasAny());
            EXPECT_TRUE(store.knownPeers().empty());
            store.trust({key(1), "Ann"});
            EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{key(1), "Ann"}}));
        }
        {
            // With one, the older list replaces the unreadable value at the next call.
            auto defaults = std::make_shared<defaults::MemoryDefaults>();
            UserDefaultsTrustStore store(defaults);
            defaults->set(UserDefaultsTrustStore::key, value);
            defaults->set(UserDefaultsTrustStore::legacyKey, defaults::StringArray{keyText(3)});
            EXPECT_TRUE(store.isTrusted(key(3)));
            auto data = defaults->data(UserDefaultsTrustStore::key);
            ASSERT_TRUE(data);
            EXPECT_EQ(json::parse(data->begin(), data->end()),
                      json::parse(R"([{"publicKey":")" + keyText(3) + R"(","name":""}])"));
        }
    }
}

TEST_F(TrustStore, ReadableCurrentValueHidesTheLegacyList) {
    setStored(json::array());
    setLegacy({keyText(0)});
    EXPECT_FALSE(store.hasAny());
    EXPECT_EQ(stored(), json::array());
}

TEST_F(TrustStore, LaterDuplicateKeyTextWins) {
    setStored(json::parse(R"([{"publicKey":")" + keyText(0) + R"(","name":"A"},{"publicKey":")" + keyText(0) +
                          R"(","name":"B"}])"));
    EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{key(0), "B"}}));
}

TEST_F(TrustStore, EntriesAreKeptByTheirTextAndOnlyDecodableOnesAreListed) {
    // "AAB=" decodes (to 00 00) but is not the text base64 gives for those bytes.
    setStored(json::parse(R"([{"publicKey":"not base64!","name":"X"},{"publicKey":"AAB=","name":"Y"}])"));
    EXPECT_TRUE(store.hasAny());
    EXPECT_EQ(store.knownPeers(), (std::vector<LinkPeerIdentity>{{Bytes{0, 0}, "Y"}}));
    EXPECT_FALSE(store.isTrusted(Bytes{0, 0}));

    setStored(json::parse(R"([{"publicKey":"not base64!","name":"X"}])"));
    EXPECT_TRUE(store.hasAny());
    EXPECT_TRUE(store.knownPeers().empty());
}

TEST_F(TrustStore, KnownPeersByLowerCasedNameThenFingerprint) {
    store.trust({key(0), "bob"});
    store.trust({key(1), "Alice"});  // fingerprint 72CD-…
    store.trust({key(3), "alice"});  // fingerprint 648A-…, though its key text sorts after Alice's
    EXPECT_EQ(store.knownPeers(),
              (std::vector<LinkPeerIdentity>{{key(3), "alice"}, {key(1), "Alice"}, {key(0), "bob"}}));
}

TEST_F(TrustStore, NamesCompareByUnicodeLowerCaseAndCanonicalForm) {
    // Each pair must come out in the order written. The first name has the key whose
    // fingerprint and key text sort last, so only the names can put it first.
    struct Case { const char* why; const char* first; const char* second; };
    const Case cases[] = {
        {"non-ASCII letters are lower-cased", "\u00E4hm", "\u00C4rger"},
        {"precomposed and decomposed forms are equal", "\u00E9a", "e\u0301b"},
        {"composed scalars are compared", "f", "\u00E9"},
        {"dotted capital I lowers to i and a combining dot", "ia", "\u0130"},
        {"a word-final capital sigma lowers to final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
        {"a lone capital sigma lowers to plain sigma", "\u03C2", "\u03A3"},
        {"a capital sigma after no cased letter lowers to plain sigma", "1\u03C2", "1\u03A3"},
        {"a capital sigma inside a word lowers to plain sigma", "\u03B1\u03C3\u03B1", "\u0391\u03A3\u0392"},
        {"a combining mark after a final sigma keeps it final", "\u0391\u03A3\u0301", "\u03B1\u03C3"},
    };
    for (const auto& [why, first, second] : cases) {
        SCOPED_TRACE(why);
        store.forgetAll();
        store.trust({key(5), first});
        store.trust({key(0), second});
        EXPECT_EQ(namesOf(store.knownPeers()), (std::vector<std::string>{first, second}));
    }

    // Names equal after lowering and composition fall back to fingerprints.
    store.forgetAll();
    store.trust({key(5), "cafe\u0301"});
    store.trust({key(0), "CAF\u00C9"});
    EXPECT_EQ(namesOf(store.knownPeers()), (std::vector<std::string>{"CAF\u00C9", "cafe\u0301"}));
}

TEST_F(TrustStore, ForgetAllRemovesBothValues) {
    setLegacy({keyText(0)});
    store.trust({key(1), "Ann"});
    store.forgetAll();
    EXPECT_FALSE(defaults->object(UserDefaultsTrustStore::key));
    EXPECT_FALSE(defaults->object(UserDefaultsTrustStore::legacyKey));
    EXPECT_FALSE(store.hasAny());
}

TEST_F(TrustStore, StoresOverTheSameDefaultsSeeEachOthersWrites) {
    UserDefaultsTrustStore other(defaults);
    EXPECT_FALSE(other.isTrusted(key(1)));
    store.trust({key(1), "Ann"});
    EXPECT_TRUE(other.isTrusted(key(1)));
    other.forgetAll();
    EXPECT_FALSE(store.isTrusted(key(1)));
}

TEST(TrustStoreFile, RoundTripsThroughTheDefaultsFileBesideTypedSettings) {
    ScratchDir dir;
    auto file = dir.path() / "OrvaneCam" / "defaults.json";
    {
        auto defaults = std::make_shared<defaults::JsonFileDefaults>(file);
        defaults->set("stream.frameRate", std::int64_t{60});
        defaults->set("link.peerSelection", std::string("60"));
        UserDefaultsTrustStore store(defaults);
        store.trust({key(1), "Ann \"the phone\" \u00E9"});
        store.trust({key(0), ""});
    }
    auto reopened = std::make_shared<defaults::JsonFileDefaults>(file);
    UserDefaultsTrustStore store(reopened);
    EXPECT_EQ(store.knownPeers(),
              (std::vector<LinkPeerIdentity>{{key(0), ""}, {key(1), "Ann \"the phone\" \u00E9"}}));

    // The trust list stays a data value, and the settings beside it keep their types.
    auto value = reopened->object(UserDefaultsTrustStore::key);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::holds_alternative<Bytes>(*value));
    EXPECT_EQ(reopened->integer("stream.frameRate"), 60);
    EXPECT_EQ(reopened->string("stream.frameRate"), std::nullopt);
    EXPECT_EQ(reopened->string("link.peerSelection"), "60");
    EXPECT_EQ(reopened->integer("link.peerSelection"), std::nullopt);

    store.forgetAll();
    EXPECT_FALSE(defaults::JsonFileDefaults(file).object(UserDefaultsTrustStore::key));
}

TEST_F(TrustStore, NameThatIsNotUtf8IsStoredWithReplacementCharacters) {
    store.trust({key(1), "Ann\xFF"});
    EXPECT_TRUE(store.isTrusted(key(1)));
    EXPECT_EQ(namesOf(store.knownPeers()), (std::vector<std::string>{"Ann\uFFFD"}));
}

}  // namespace
}  // namespace orvane::link
