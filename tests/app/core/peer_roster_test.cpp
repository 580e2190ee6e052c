// The roster's rows, their status texts and the dial aim, as plain values.

#include "app/core/peer_roster.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

struct RosterCase {
    const char* what;
    PeerRoster roster;
    // name: status text, in row order
    std::vector<std::pair<std::string, std::string>> rows;
    DialAim aim;
};

PeerRoster roster(PeerSelection selection, std::set<std::string> reachable,
                  std::map<std::string, DeclineNote> declines = {}) {
    return PeerRoster{std::move(selection), std::move(reachable), {}, std::move(declines)};
}

TEST(PeerRoster, RowsStatusTextsAndDialAim) {
    const auto otherMac = DeclineNote::choseAnother("Other Mac");
    const RosterCase cases[] = {
        {"a chosen phone off the network", roster(PeerSelection::named("A"), {"B"}),
         {{"A", "Selected — not on the network right now"}, {"B", "Available"}}, DialAim::only("A")},
        {"any device, two phones", roster(PeerSelection::anyDevice(), {"B", "A"}),
         {{"A", "Available"}, {"B", "Available"}}, DialAim::anyDevice()},
        {"any device, A declined", roster(PeerSelection::anyDevice(), {"B", "A"}, {{"A", otherMac}}),
         {{"A", "Not selected on A (it chose Other Mac)"}, {"B", "Available"}}, DialAim::only("B")},
        {"any device, both declined",
         roster(PeerSelection::anyDevice(), {"B", "A"}, {{"A", otherMac}, {"B", DeclineNote::updateRequired()}}),
         {{"A", "Not selected on A (it chose Other Mac)"},
          {"B", "Orvane on B is newer than this app, update OrvaneCam"}},
         DialAim::nothing()},
        {"the chosen phone declined", roster(PeerSelection::named("A"), {"A"}, {{"A", otherMac}}),
         {{"A", "Not selected on A (it chose Other Mac)"}}, DialAim::nothing()},
        {"a declined phone gone from the network", roster(PeerSelection::anyDevice(), {"B"}, {{"A", otherMac}}),
         {{"A", "Not selected on A (it chose Other Mac)"}, {"B", "Available"}}, DialAim::only("B")},
        {"empty", roster(PeerSelection::anyDevice(), {}), {}, DialAim::anyDevice()},
        {"code point order: Z before a", roster(PeerSelection::anyDevice(), {"a", "Z", "é", "b"}),
         {{"Z", "Available"}, {"a", "Available"}, {"b", "Available"}, {"é", "Available"}}, DialAim::anyDevice()},
        {"the first reachable non-declining phone in name order",
         roster(PeerSelection::anyDevice(), {"c", "B", "a"}, {{"B", otherMac}}),
         {{"B", "Not selected on B (it chose Other Mac)"}, {"a", "Available"}, {"c", "Available"}},
         DialAim::only("a")},
        {"a chosen phone on the network, another declined, not on it",
         roster(PeerSelection::named("A"), {"A"}, {{"C", DeclineNote::updateRequired()}}),
         {{"A", "Selected"}, {"C", "Orvane on C is newer than this app, update OrvaneCam"}}, DialAim::only("A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& row : c.roster.rows()) rows.emplace_back(row.name, row.statusText());
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(c.roster.dialAim(), c.aim);
    }
}

TEST(PeerRoster, RowsCarryFingerprintReachabilitySelectionAndDecline) {
    PeerRoster r = roster(PeerSelection::named("A"), {"A"}, {{"B", DeclineNote::updateRequired()}});
    r.fingerprints["A"] = "AAAA-BBBB-CCCC-DDDD";
    const auto rows = r.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (PeerRow{"A", "AAAA-BBBB-CCCC-DDDD", true, true, std::nullopt}));
    EXPECT_EQ(rows[1], (PeerRow{"B", std::nullopt, false, false, DeclineNote::updateRequired()}));
    EXPECT_EQ(rows[1].statusText(), "Orvane on B is newer than this app, update OrvaneCam");
    EXPECT_EQ((PeerRow{"C", std::nullopt, false, false, std::nullopt}).statusText(), "Not on the network right now");
}

TEST(PeerRoster, DialAimsMapOneToOneOntoDialSelections) {
    EXPECT_EQ(DialAim::only("A").dialSelection(), link::LinkDialSelection::only("A"));
    EXPECT_EQ(DialAim::anyDevice().dialSelection(), link::LinkDialSelection::anyPeer());
    EXPECT_EQ(DialAim::nothing().dialSelection(), link::LinkDialSelection::noDevice());
}

TEST(PeerSelection, EqualityAndHashFollowTheCaseAndName) {
    const std::hash<PeerSelection> hash;
    EXPECT_EQ(PeerSelection::named("A"), PeerSelection::named("A"));
    EXPECT_NE(PeerSelection::named("A"), PeerSelection::named("a"));
    EXPECT_NE(PeerSelection::named(""), PeerSelection::anyDevice());
    EXPECT_EQ(hash(PeerSelection::named("A")), hash(PeerSelection::named("A")));
    EXPECT_NE(hash(PeerSelection::named("A")), hash(PeerSelection::anyDevice()));
    EXPECT_EQ(PeerSelection::anyDevice().name(), std::nullopt);
}

}  // namespace
}  // namespace orvane::app
