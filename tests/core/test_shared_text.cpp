// Shared texts and a run's codes for them.
#include <gtest/gtest.h>

#include <string>

#include "core/shared_text.hpp"

using namespace tamso;

// Each distinct text gets the next code, the same text (however it was
// made) its first code, the empty text one of its own; past MAX texts a new
// one gets none while the numbered ones keep theirs; a cleared table numbers
// afresh.
TEST(TextCodes, NumberEachDistinctTextOnceUpToTheirBound) {
    TextCodes codes;
    EXPECT_EQ(codes.code(SharedText("OK")), 0);
    EXPECT_EQ(codes.code(SharedText("OPEN")), 1);
    EXPECT_EQ(codes.code(SharedText(std::string("O") + "K")), 0);
    EXPECT_EQ(codes.code(SharedText()), 2);
    EXPECT_EQ(codes.code(SharedText("")), 2);
    EXPECT_EQ(codes.value(1), "OPEN");
    EXPECT_TRUE(codes.value(2).empty());
    for (std::size_t k = codes.size(); k < TextCodes::MAX; ++k)
        EXPECT_EQ(codes.code(SharedText("T" + std::to_string(k))), static_cast<int>(k));
    EXPECT_EQ(codes.code(SharedText("one more")), std::nullopt);
    EXPECT_EQ(codes.code(SharedText("T255")), 255);
    EXPECT_EQ(codes.value(255), "T255");
    codes.clear();
    EXPECT_EQ(codes.code(SharedText("one more")), 0);
}
