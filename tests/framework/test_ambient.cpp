// The process-wide die-temperature record of a run.
#include <gtest/gtest.h>

#include "framework/ambient.hpp"

namespace tamso {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The record is shared by the whole process, so each test resets it before relying on its content.
// An absent delta differs from a delta of zero, which does produce a section.
TEST(Ambient, NothingNoted) {
    ambient::reset();
    EXPECT_FALSE(ambient::delta());
    EXPECT_FALSE(ambient::is_suspect());
    EXPECT_FALSE(ambient::warning());
    EXPECT_FALSE(ambient::section());
}

TEST(Ambient, StableAndSuspectRuns) {
    struct Case {
        double start, end;
        bool suspect;
        const char* warn_start;  // beginning of the warning, or null
        Items items;
    } cases[] = {
        {30.0, 32.0, false, nullptr,
         {{"temp_start_C", "30.00"}, {"temp_end_C", "32.00"}, {"temp_delta_C", "+2.00"},
          {"temp_stable", "true"}}},
        {30.0, 32.5, true, "⚠ The instrument moved +2.5 °C during this run.",
         {{"temp_start_C", "30.00"}, {"temp_end_C", "32.50"}, {"temp_delta_C", "+2.50"},
          {"temp_stable", "false"}}},
        {35.0, 32.4, true, "⚠ The instrument moved -2.6 °C during this run.",
         {{"temp_start_C", "35.00"}, {"temp_end_C", "32.40"}, {"temp_delta_C", "-2.60"},
          {"temp_stable", "false"}}},
        {30.0, 32.04, true, "⚠ The instrument moved +2.0 °C during this run.",
         {{"temp_start_C", "30.00"}, {"temp_end_C", "32.04"}, {"temp_delta_C", "+2.04"},
          {"temp_stable", "false"}}},
        {41.38, 41.38, false, nullptr,
         {{"temp_start_C", "41.38"}, {"temp_end_C", "41.38"}, {"temp_delta_C", "+0.00"},
          {"temp_stable", "true"}}},
    };
    for (const auto& c : cases) {
        ambient::reset();
        ambient::note_start(c.start);
        ambient::note_end(c.end);
        EXPECT_EQ(ambient::is_suspect(), c.suspect) << c.start << " -> " << c.end;
        const auto w = ambient::warning();
        if (c.warn_start) {
            ASSERT_TRUE(w);
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // full wording is compared once, after the loop.
            EXPECT_EQ(w->rfind(c.warn_start, 0), 0u) << *w;
        } else {
            EXPECT_FALSE(w);
        }
        Items expected = c.items;
        // The source row closes every section, whatever the verdict, so it is added here instead
        // of in each case. Items compares as a vector, which makes row order part of the check.
        expected.emplace_back("temp_source", "processor die (:SYST:TEMP?) — relative, not ambient");
        const auto s = ambient::section();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first, "Environment");
        EXPECT_EQ(s->second, expected);
    }
    ambient::reset();
    ambient::note_start(30.0);
    ambient::note_end(32.6);
    EXPECT_EQ(*ambient::warning(),
              "⚠ The instrument moved +2.6 °C during this run. Ambient movement drifts the zero — "
              "a 3.4 nA drift was measured across a run with the room warming, against 0.3 nA "
              "with it steady. Compare points taken at different times with that in mind.");
}

// With one end known there is nothing to subtract: the section holds that temperature and the
// source row, without delta or stable rows, and the run is not suspect.
TEST(Ambient, OneEndMissingAndRepeatedReads) {
    ambient::reset();
    ambient::note_start(41.0);
    auto s = ambient::section();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->second, (Items{{"temp_start_C", "41.00"},
                                {"temp_source", "processor die (:SYST:TEMP?) — relative, not ambient"}}));
    EXPECT_FALSE(ambient::is_suspect());

    ambient::reset();
    // Noting an absent temperature leaves that end missing, so no start row appears and the end
    // row comes first.
    ambient::note_start(std::nullopt);
    ambient::note_end(40.5);
    s = ambient::section();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->second.front(), (std::pair<std::string, std::string>{"temp_end_C", "40.50"}));
    EXPECT_EQ(s->second.size(), 2u);
    // Reading the section does not consume the record, so it can be asked for repeatedly with the
    // same result.
    EXPECT_EQ(ambient::section(), s);  // unchanged until the next reset
    ambient::reset();
    EXPECT_FALSE(ambient::section());
}

}  // namespace
}  // namespace tamso
