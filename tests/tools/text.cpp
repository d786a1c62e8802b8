// common/text.hpp, which every echo of outside text and every UTF-8 check of
// the programs goes through: Unicode's table of well-formed sequences, and
// cuts that never split a character.
#include <gtest/gtest.h>

#include <string>

#include "cases.hpp"
#include "text.hpp"

namespace pexor::test {
namespace {

using pexor::test::PrintTo;

struct Sequence {
    const char *name;
    std::string bytes;
    std::size_t well_formed;  // utf8_sequence()
    std::size_t ill_formed;   // utf8_ill_formed(), where well_formed is 0
};

// For ill-formed bytes the count covers the start that could still have become a character: e2 82
// gives 2 and f0 9f 98 gives 3, but e0 80 80 gives 1, because 80 cannot follow e0. "Ascii" shows
// that just the first sequence is measured. The last literal is split because a \x escape takes in
// all hex digits after it, and "A" is one.
const Sequence kSequences[] = {
    {"Ascii", "a\x80", 1, 0},
    {"TwoBytes", "\xc3\xa9", 2, 0},
    {"OverlongTwoBytes", "\xc0\x80", 0, 1},
    {"ThreeBytes", "\xe2\x82\xac", 3, 0},
    {"OverlongThreeBytes", "\xe0\x80\x80", 0, 1},
    {"Surrogate", "\xed\xa0\x80", 0, 1},
    {"FourBytes", "\xf0\x9f\x98\x80", 4, 0},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", 0, 1},
    {"LeadThatNeverStarts", "\xf5\x80\x80\x80", 0, 1},
    {"LoneContinuation", "\x80", 0, 1},
    {"ThreeBytesCutShort", "\xe2\x82", 0, 2},
    {"FourBytesCutShort", "\xf0\x9f\x98", 0, 3},
    {"ThreeBytesBrokenAfterTwo", "\xe2\x82" "A", 0, 2},
};

class Utf8Sequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(Utf8Sequences, AreMeasuredAsUnicodesTableHasThem) {
    const Sequence &c = GetParam();
    EXPECT_EQ(text::utf8_sequence(c.bytes), c.well_formed);
    if (c.well_formed == 0) {
        EXPECT_EQ(text::utf8_ill_formed(c.bytes), c.ill_formed);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Sequences, ::testing::ValuesIn(kSequences));

TEST(Utf8Sequences, EmptyTextHoldsNone) { EXPECT_EQ(text::utf8_sequence(""), 0u); }

struct Cut {
    const char *name;
    std::string text;
    std::size_t bytes;
    std::size_t kept;
};

std::string repeated(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

// One "a" before two-byte characters puts their bounds at odd offsets, so a limit of 40 falls
// inside one and 39 bytes remain. With "ab" and four-byte characters, nine fit (2 + 9 * 4 = 38)
// and the tenth would end at 42. Bytes that are all continuations offer no character start to cut
// at short of offset 0, so nothing is kept.
const Cut kCuts[] = {
    {"ShortTextWhole", "abc", 40, 3},
    {"AtTheBoundOfACharacter", repeated("\xc3\xa9", 30), 40, 40},
    {"InsideATwoByteCharacter", "a" + repeated("\xc3\xa9", 30), 40, 39},
    {"InsideAFourByteCharacter", "ab" + repeated("\xf0\x9f\x98\x80", 10), 40, 38},
    {"OnlyContinuationBytes", std::string(50, '\x80'), 40, 0},
};

class Cuts : public ::testing::TestWithParam<Cut> {};

TEST_P(Cuts, NeverSplitACharacter) {
    const Cut &c = GetParam();
    const std::string_view kept = text::cut(c.text, c.bytes);
    EXPECT_EQ(kept.size(), c.kept);
    // Comparing the content as well as the size makes sure that the kept part is the front of the
    // text.
    EXPECT_EQ(kept, std::string_view(c.text).substr(0, c.kept));
}

INSTANTIATE_TEST_SUITE_P(Table, Cuts, ::testing::ValuesIn(kCuts));

TEST(Echo, ShowsFortyBytesWholeAndSaysWhenItCutsMore) {
    // The limit is inclusive: exactly kEchoBytes bytes are shown whole, and one byte more is
    // dropped and reported in cut_short.
    const std::string forty(text::kEchoBytes, 'x');
    EXPECT_EQ(text::echo(forty).shown, forty);
    EXPECT_FALSE(text::echo(forty).cut_short);
    const std::string forty_one = forty + "y";
    const text::Echo longer = text::echo(forty_one);
    EXPECT_EQ(longer.shown, forty);
    EXPECT_TRUE(longer.cut_short);
}

}  // namespace
}  // namespace pexor::test
