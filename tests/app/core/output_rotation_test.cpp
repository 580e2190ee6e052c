#include "app/core/output_rotation.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

using R = OutputRotation;
using link::DisplayRotation;

TEST(OutputRotation, CasesStepsAndTitles) {
    struct Row {
        R rotation;
        int raw;
        const char* title;
        R next, previous;
        DisplayRotation display;
    };
    const Row rows[] = {
        {R::upright, 0, "Upright", R::rotatedRight, R::rotatedLeft, DisplayRotation::none},
        {R::rotatedRight, 90, "Rotated Right", R::upsideDown, R::upright, DisplayRotation::cw90},
        {R::upsideDown, 180, "Upside Down", R::rotatedLeft, R::rotatedRight, DisplayRotation::cw180},
        {R::rotatedLeft, 270, "Rotated Left", R::upright, R::upsideDown, DisplayRotation::cw270},
    };
    ASSERT_EQ(allOutputRotations.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(allOutputRotations[i], r.rotation) << r.title;
        EXPECT_EQ(rawValue(r.rotation), r.raw);
        EXPECT_EQ(outputRotation(r.raw), r.rotation);
        EXPECT_EQ(title(r.rotation), r.title);
        EXPECT_EQ(next(r.rotation), r.next) << r.title;
        EXPECT_EQ(previous(r.rotation), r.previous) << r.title;
        EXPECT_EQ(displayRotation(r.rotation), r.display) << r.title;
    }
    for (std::int64_t bad : {45, 1, -90, 360, 450, -1}) EXPECT_EQ(outputRotation(bad), std::nullopt) << bad;
}

TEST(OutputRotation, FourStepsEitherWayReturnAndNextUndoesPrevious) {
    for (auto start : allOutputRotations) {
        EXPECT_EQ(next(next(next(next(start)))), start);
        EXPECT_EQ(previous(previous(previous(previous(start)))), start);
        EXPECT_EQ(previous(next(start)), start);
        EXPECT_EQ(next(previous(start)), start);
    }
}

TEST(OutputRotationStore, OnlyTheIntegersOfTheTurnsLoadAsTurns) {
    struct Row {
        const char* what;
        std::optional<defaults::Value> stored;
        R expected;
    };
    const Row rows[] = {
        {"no value", std::nullopt, R::upright},
        {"0", std::int64_t{0}, R::upright},
        {"90", std::int64_t{90}, R::rotatedRight},
        {"180", std::int64_t{180}, R::upsideDown},
        {"270", std::int64_t{270}, R::rotatedLeft},
        {"45", std::int64_t{45}, R::upright},
        {"-90", std::int64_t{-90}, R::upright},
        {"360", std::int64_t{360}, R::upright},
        {"the text \"90\"", std::string("90"), R::upright},
        {"a text list", defaults::StringArray{"270"}, R::upright},
        {"data", Bytes{0x5A}, R::upright},
    };
    for (const auto& r : rows) {
        auto stored = std::make_shared<defaults::MemoryDefaults>();
        if (r.stored) stored->set(OutputRotationStore::key, *r.stored);
        EXPECT_EQ(OutputRotationStore{stored}.load(), r.expected) << r.what;
    }
    EXPECT_EQ(OutputRotationStore::key, "output.rotation");
}

}  // namespace
}  // namespace orvane::app
