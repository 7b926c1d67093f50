// Messages of the program's own with what fills them kept apart.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/fixed_text.hpp"

using namespace tamso;

namespace {

// A stand-in language: every form of the program's own in capitals, slots kept.
std::string shout(const std::string& form) {
    std::string out = form;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

TEST(FixedText, FormsAreTranslatedAndGivenTextsStayAsTheyCame) {
    const FixedText unreachable("could not reach the update server ({0})",
                                {FixedText("timed out ({0})", {FixedText::as_given("no data for 5 s")})});
    EXPECT_EQ(unreachable.english(), "could not reach the update server (timed out (no data for 5 s))");
    EXPECT_EQ(unreachable.rendered(shout), "COULD NOT REACH THE UPDATE SERVER (TIMED OUT (no data for 5 s))");
    EXPECT_EQ(unreachable.forms(),
              (std::vector<std::string>{"could not reach the update server ({0})", "timed out ({0})"}));

    // Slots take their fills in a translation's own order, each once; a given
    // text that looks like a slot is never filled again, a slot without a
    // fill stays as written.
    const FixedText two("{0} lies below {1}", {FixedText::as_given("'{1}'"), FixedText::as_given("'/tmp'")});
    EXPECT_EQ(two.english(), "'{1}' lies below '/tmp'");
    EXPECT_EQ(two.rendered([](const std::string&) { return std::string("{1} holds {0}; {2}"); }),
              "'/tmp' holds '{1}'; {2}");
    EXPECT_TRUE(FixedText::as_given("said").forms().empty());
}

TEST(FixedText, ErrorsCarryTheirText) {
    const UpdateError structured(FixedText("manifest size {0}", {FixedText::as_given("0")}));
    EXPECT_STREQ(structured.what(), "manifest size 0");
    EXPECT_EQ(structured.text().rendered(shout), "MANIFEST SIZE 0");
    // An error made from a plain message is that message as one form, and a
    // copy keeps what the original held.
    const UpdateError plain("cancelled");
    EXPECT_EQ(plain.text().rendered(shout), "CANCELLED");
    const UpdateError copy = structured;
    EXPECT_EQ(copy.text().english(), "manifest size 0");
    // Any other exception's message is the system's, never translated.
    EXPECT_EQ(fixed_text_of(std::runtime_error("refused")).rendered(shout), "refused");
    EXPECT_EQ(fixed_text_of(structured).rendered(shout), "MANIFEST SIZE 0");
}
