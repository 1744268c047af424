// The pure planning of download_update and its multipart reader.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "delta/multipart.hpp"
#include "delta/plan.hpp"
#include "support/case_names.hpp"

namespace qv::delta {
// Failures name the bytes, not the object's memory.
void PrintTo(const ByteRange& r, std::ostream* out) { *out << '[' << r.first << ", " << r.end << ')'; }
} // namespace qv::delta

namespace {

using qv::delta::ByteRange;
using qv::delta::Ranges;

// Ranges hold their first byte but not their end, so {0, 10} is ten bytes and touches {10, 20}.
// The gap is the largest number of unwanted bytes between two ranges that is still taken along to
// make them one.
struct MergeCase {
    const char* name;
    Ranges in;
    std::uint64_t gap;
    Ranges out;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, JoinsWhatTouchesOrLiesWithinTheGap)
{
    EXPECT_EQ(qv::delta::merge(GetParam().in, GetParam().gap), GetParam().out);
}

// The gap counts the bytes in between: from 10 to 138 there are 128, which is still joined at a
// limit of 128, while 139 leaves 129 and stays apart. A range whose end lies before its start is
// dropped like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Delta, MergeTest,
    ::testing::Values(MergeCase{"Empty", {}, 0, {}},
                      MergeCase{"EmptyRangesDropped", {{5, 5}, {9, 3}}, 0, {}},
                      MergeCase{"Unsorted", {{20, 30}, {0, 10}}, 0, {{0, 10}, {20, 30}}},
                      MergeCase{"Touching", {{0, 10}, {10, 20}}, 0, {{0, 20}}},
                      MergeCase{"Overlapping", {{0, 15}, {10, 20}, {12, 14}}, 0, {{0, 20}}},
                      MergeCase{"GapOfExactlyTheLimit", {{0, 10}, {138, 200}}, 128, {{0, 200}}},
                      MergeCase{"GapOneByteOverTheLimit", {{0, 10}, {139, 200}}, 128, {{0, 10}, {139, 200}}},
                      MergeCase{"Contained", {{0, 100}, {10, 20}, {50, 60}}, 0, {{0, 100}}}),
    [](const auto& p) { return p.param.name; });

// The rest is what must still be fetched once the held bytes are taken out of the wanted ones.
struct SubtractCase {
    const char* name;
    Ranges wanted;
    Ranges held;
    Ranges rest;
};

class SubtractTest : public ::testing::TestWithParam<SubtractCase> {};

TEST_P(SubtractTest, LeavesWhatIsNotHeld)
{
    EXPECT_EQ(qv::delta::subtract(GetParam().wanted, GetParam().held), GetParam().rest);
}

// One held range may cut several wanted ones: {5, 25} takes the tail of {0, 10} and the head of
// {20, 30}, leaving {0, 5} and {25, 30}. Held bytes outside the wanted ranges change nothing.
INSTANTIATE_TEST_SUITE_P(
    Delta, SubtractTest,
    ::testing::Values(SubtractCase{"NothingHeld", {{0, 10}}, {}, {{0, 10}}},
                      SubtractCase{"AllHeld", {{2, 8}}, {{0, 10}}, {}},
                      SubtractCase{"HeldInTheMiddle", {{0, 10}}, {{3, 5}}, {{0, 3}, {5, 10}}},
                      SubtractCase{"HeldAcrossTwo", {{0, 10}, {20, 30}}, {{5, 25}}, {{0, 5}, {25, 30}}},
                      SubtractCase{"SeveralHeldInOne", {{0, 30}}, {{0, 5}, {10, 15}, {25, 40}}, {{5, 10}, {15, 25}}},
                      SubtractCase{"HeldElsewhere", {{10, 20}}, {{0, 5}, {30, 40}}, {{10, 20}}}),
    [](const auto& p) { return p.param.name; });

TEST(DeltaRanges, HoldsOnlyWhatOneHeldRangeCovers)
{
    // The first two ranges touch but are left unmerged, because holds() looks for a single range
    // that covers the whole question.
    Ranges held{{0, 10}, {10, 20}, {30, 40}};
    EXPECT_TRUE(qv::delta::holds(held, {30, 40}));
    // An empty range asks for no bytes and counts as held here.
    EXPECT_TRUE(qv::delta::holds(held, {5, 5}));
    EXPECT_FALSE(qv::delta::holds(held, {25, 31}));
    // Byte 39 is held and byte 40 is not; a range held in part is not held.
    EXPECT_FALSE(qv::delta::holds(held, {39, 41}));
    EXPECT_FALSE(qv::delta::holds({}, {0, 1}));
    // Merged first, adjacent held ranges hold what spans them.
    EXPECT_TRUE(qv::delta::holds(qv::delta::merge(held), {5, 15}));
    // HTTP names the last byte itself, so the end goes down by one: [0, 30) is written 0-29, and
    // the single byte [100, 101) is 100-100.
    EXPECT_EQ(qv::delta::range_list(std::vector<ByteRange>{{0, 30}, {100, 101}}), "0-29,100-100");
}

// Every request's Range line stays under 4 KB and its ranges at the count asked, the
// ranges keep their order, none is lost, and no request is cut smaller than it needs to be.
TEST(DeltaRanges, SplitsRequestsUnderTheLineAndCountLimits)
{
    // SIZE_MAX as the largest count leaves the length of the line as the only limit. The smaller
    // counts bring in the other one: seven ranges at three a request make three requests.
    struct Case {
        std::size_t count;
        std::uint64_t step; // between the ranges' starts: short or long numbers
        std::size_t max_ranges;
    };
    // The first case has no ranges at all. It must give no requests, since an empty one fails the
    // check in the loop.
    for (auto [count, step, max_ranges] : {Case{0, 10'000'000'007, SIZE_MAX}, Case{1, 10'000'000'007, SIZE_MAX},
                                           Case{200, 10'000'000'007, SIZE_MAX}, Case{5000, 10'000'000'007, SIZE_MAX},
                                           Case{5000, 10'000'000'007, 10}, Case{1000, 100, 200},
                                           Case{1000, 100, 1}, Case{7, 100, 3}}) {
        SCOPED_TRACE(std::to_string(count) + " ranges, at most " + std::to_string(max_ranges));
        Ranges ranges;
        for (std::uint64_t i = 0; i < count; ++i)
            ranges.push_back({i * step + 1'000'000'000'000, i * step + 1'000'000'000'030});
        // The offsets start at 10^12, so each number has at least 13 digits and a range takes at
        // least 27 characters. That fills the line after far fewer than 5000 ranges.
        auto requests = qv::delta::split_requests(ranges, qv::delta::max_range_line, max_ranges);
        Ranges again;
        for (std::size_t k = 0; k < requests.size(); ++k) {
            const auto& r = requests[k];
            ASSERT_FALSE(r.empty());
            EXPECT_LE(r.size(), max_ranges);
            // The limit holds for the whole header line, so the 13 characters before the first
            // range count as well.
            std::size_t line = std::string("Range: bytes=").size() + qv::delta::range_list(r).size();
            EXPECT_LT(line, qv::delta::max_range_line);
            // A request that is neither the last nor at its full count must have been closed by
            // the line's length: a comma and the next range would have brought it to the limit.
            if (k + 1 < requests.size() && r.size() < max_ranges) {
                EXPECT_GE(line + 1 + qv::delta::range_list(std::span(&requests[k + 1].front(), 1)).size(),
                          qv::delta::max_range_line);
            }
            again.insert(again.end(), r.begin(), r.end());
        }
        // Joining the requests gives the input back, which shows a lost, repeated or moved range
        // at once.
        EXPECT_EQ(again, ranges);
    }
}

// Sets the fields that matching looks at and the flags. The offset of the local header keeps its
// default, and layout() sets it where the place matters.
qv::zip::Entry entry(std::string name, std::uint16_t method, std::uint32_t crc, std::uint64_t compressed,
                     std::uint64_t uncompressed, std::uint16_t flags = 0)
{
    qv::zip::Entry e;
    e.name = std::move(name);
    e.method = method;
    e.crc32 = crc;
    e.compressed_size = compressed;
    e.uncompressed_size = uncompressed;
    e.flags = flags;
    return e;
}

// The fresh entry is one of the new archive's, held against the fixed list of kept entries in the
// test below.
struct MatchCase {
    const char* name;
    qv::zip::Entry fresh;
    bool matches;
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, NeedsNameMethodCrcAndBothSizes)
{
    // The first two differ in nothing but the name, so the name alone has to tell them apart. The
    // third has flag bit 0 set, which marks an encrypted entry.
    std::vector<qv::zip::Entry> kept{entry("a.bin", 8, 0x1234, 100, 300), entry("b.bin", 8, 0x1234, 100, 300),
                                     entry("secret", 8, 0x5555, 10, 10, 1)};
    auto matches = qv::delta::match_entries({GetParam().fresh}, kept);
    // There is one answer for each fresh entry, in the same order: an index into the kept entries,
    // or nothing.
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].has_value(), GetParam().matches);
    if (GetParam().matches) {
        ASSERT_TRUE(matches[0].has_value());
        // The index must lead to the entry of the same name and not to the twin beside it.
        EXPECT_EQ(kept[*matches[0]].name, GetParam().fresh.name);
    }
}

// Flag 8 says that a data descriptor follows the data, which leaves the compressed bytes as they
// are, so it does not prevent a match. The encryption bit does, on either side: the "secret" case
// agrees with the kept entry in all the other fields.
INSTANTIATE_TEST_SUITE_P(
    Delta, MatchTest,
    ::testing::Values(MatchCase{"Same", entry("b.bin", 8, 0x1234, 100, 300), true},
                      MatchCase{"OtherName", entry("c.bin", 8, 0x1234, 100, 300), false},
                      MatchCase{"OtherMethod", entry("a.bin", 12, 0x1234, 100, 300), false},
                      MatchCase{"OtherCrc", entry("a.bin", 8, 0x1235, 100, 300), false},
                      MatchCase{"OtherCompressedSize", entry("a.bin", 8, 0x1234, 101, 300), false},
                      MatchCase{"OtherSize", entry("a.bin", 8, 0x1234, 100, 301), false},
                      MatchCase{"OtherFlagsStillMatch", entry("a.bin", 8, 0x1234, 100, 300, 8), true},
                      MatchCase{"EncryptedKept", entry("secret", 8, 0x5555, 10, 10), false},
                      MatchCase{"EncryptedFresh", entry("a.bin", 8, 0x1234, 100, 300, 1), false}),
    [](const auto& p) { return p.param.name; });

TEST(DeltaMatch, ADuplicateNameMatchesTheEntryWithTheSameBytes)
{
    // Two kept entries share a name and differ in their CRC, so the search must not stop at the
    // first of that name. The fresh CRC 2 finds index 1, and CRC 3 finds nothing.
    std::vector<qv::zip::Entry> kept{entry("x", 8, 1, 10, 20), entry("x", 8, 2, 10, 20)};
    auto matches = qv::delta::match_entries({entry("x", 8, 2, 10, 20), entry("x", 8, 3, 10, 20)}, kept);
    EXPECT_EQ(matches[0], std::optional<std::size_t>(1));
    EXPECT_EQ(matches[1], std::nullopt);
}

TEST(DeltaMatch, AKeptEntryServesOneEntryOnly)
{
    std::vector<qv::zip::Entry> kept{entry("x", 8, 1, 10, 20)};
    // The first of two equal fresh entries takes the kept one. The second gets nothing, although
    // all its fields agree, and its bytes have to be fetched.
    auto matches = qv::delta::match_entries({entry("x", 8, 1, 10, 20), entry("x", 8, 1, 10, 20)}, kept);
    EXPECT_EQ(matches[0], std::optional<std::size_t>(0));
    EXPECT_EQ(matches[1], std::nullopt);
}

// A copy is made of the offset it reads from, the place it goes to in the new file, and its
// length. No value in the result means that the copies were refused as a whole.
struct Placing {
    const char* name;
    std::vector<qv::delta::Copy> copies;
    qv::delta::Ranges fetched;
    std::optional<std::vector<qv::delta::Copy>> placed;
};

class PlaceCopiesTest : public ::testing::TestWithParam<Placing> {};

TEST_P(PlaceCopiesTest, KeepsCopiesApartAndInside)
{
    const auto& c = GetParam();
    // The new file is 1000 bytes long here, so a copy may end at 1000 but not beyond.
    EXPECT_EQ(qv::delta::place_copies(c.copies, c.fetched, 1000), c.placed);
}

// In FetchedBytesLeftOut the copy would fill 100 to 200. The fetched ranges take 100 to 120 and
// 150 to 160 out of it, leaving 120 to 150 and 160 to 200. The offsets read from move along by the
// same amounts, to 20 and 60. Two copies that share even one byte, as 100 to 200 and 199 to 209
// do, are refused.
INSTANTIATE_TEST_SUITE_P(
    Delta, PlaceCopiesTest,
    ::testing::Values(Placing{"SortedByPlace", {{5, 500, 100}, {7, 100, 50}}, {}, {{{7, 100, 50}, {5, 500, 100}}}},
                      Placing{"FetchedBytesLeftOut", {{0, 100, 100}}, {{90, 120}, {150, 160}},
                              {{{20, 120, 30}, {60, 160, 40}}}},
                      Placing{"AllFetched", {{0, 100, 100}}, {{0, 1000}}, {{}}},
                      Placing{"UpToTheEnd", {{0, 900, 100}}, {}, {{{0, 900, 100}}}},
                      Placing{"PastTheEnd", {{0, 901, 100}}, {}, std::nullopt},
                      Placing{"FarPastTheEnd", {{0, 2000, 1}}, {}, std::nullopt},
                      Placing{"Overlapping", {{0, 100, 100}, {0, 199, 10}}, {}, std::nullopt},
                      Placing{"OneKeptPlaceTwice", {{0, 100, 100}, {0, 100, 100}}, {}, std::nullopt}),
    [](const auto& p) { return p.param.name; });

// Makes just the fixed 30 bytes of a local header, with the signature and the two lengths set and
// zeros elsewhere. The name and the extra field are not added, since the lengths are enough to
// find the data.
std::vector<std::byte> local_header(std::uint16_t name_length, std::uint16_t extra_length, std::uint32_t signature)
{
    std::vector<std::byte> bytes(30);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        bytes[at] = std::byte(v & 0xff);
        bytes[at + 1] = std::byte(v >> 8);
    };
    // The signature goes in as two halves, the lower one first, which puts its four bytes in the
    // order ZIP uses.
    put16(0, static_cast<std::uint16_t>(signature));
    put16(2, static_cast<std::uint16_t>(signature >> 16));
    put16(26, name_length);
    put16(28, extra_length);
    return bytes;
}

TEST(DeltaPlan, ReadsWhereTheDataStartsFromTheLocalHeader)
{
    // The header at 1000 has 30 fixed bytes, a name of 9 and an extra field of 28, so the data
    // starts at 1067.
    EXPECT_EQ(qv::delta::data_offset(local_header(9, 28, 0x04034b50), 1000), 1000 + 30 + 9 + 28);
    // This is the signature of a directory record, so the bytes are not a local header and give no
    // offset.
    EXPECT_EQ(qv::delta::data_offset(local_header(9, 28, 0x02014b50), 1000), std::nullopt);
    auto header = local_header(9, 28, 0x04034b50);
    // With 29 bytes the fixed part is one short, and its last length cannot be read in full.
    EXPECT_EQ(qv::delta::data_offset(std::span(header).first(29), 1000), std::nullopt);
}

// An archive of four entries, out of order in the directory: "a" (matched, with a data
// descriptor), "b" (new), "c" (matched), "d" (matched, with a descriptor and a tiny room),
// 100 bytes of something before the first, the directory at 10000.
struct Layout {
    std::vector<qv::zip::Entry> entries;
    // Runs parallel to the entries: the flag at an index belongs to the entry at that index, in
    // the directory's order and not by offset.
    std::vector<bool> matched;
};

Layout layout()
{
    Layout l;
    auto at = [](qv::zip::Entry e, std::uint64_t offset) {
        e.local_header_offset = offset;
        return e;
    };
    // The last argument of each is its offset in the archive. Sorted by it the entries are a at
    // 100, b at 2000, c at 5000 and d at 9950.
    l.entries = {at(entry("c", 8, 3, 2000, 4000), 5000), at(entry("a", 8, 1, 1000, 2000, 8), 100),
                 at(entry("b", 8, 2, 3000, 3000), 2000), at(entry("d", 0, 4, 10, 10, 8), 9950)};
    l.matched = {true, true, false, true};
    return l;
}

TEST(DeltaPlan, PiecesFollowTheOffsets)
{
    auto l = layout();
    auto pieces = qv::delta::pieces(l.entries, l.matched, 10000);
    ASSERT_EQ(pieces.size(), 4u);
    std::vector<std::size_t> order;
    for (const auto& p : pieces)
        order.push_back(p.index);
    // The pieces are sorted by offset, while index still leads back to the entry's position in the
    // directory. The two orders must not be mixed up.
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0, 3}));
    EXPECT_EQ(pieces[0].next, 2000u);
    EXPECT_EQ(pieces[2].next, 9950u);
    // The last piece has no entry after it, so its room ends where the directory begins.
    EXPECT_EQ(pieces[3].next, 10000u);
    EXPECT_TRUE(pieces[0].descriptor);
    EXPECT_FALSE(pieces[1].matched);
}

TEST(DeltaPlan, FirstRoundFetchesWhatCannotBeCopied)
{
    auto l = layout();
    auto pieces = qv::delta::pieces(l.entries, l.matched, 10000);
    auto wanted = qv::delta::first_round(pieces, 10000);
    // The fixed part, the name of one byte and some room for an extra field. The directory does
    // not tell how long the local extra field is, so the first round has to fetch with a margin.
    const std::uint64_t head = 30 + 1 + qv::delta::header_room;
    // Ranges that touch come out as one. The tail of "a" runs into "b", which is fetched whole,
    // and that runs into the header of "c", so three wants become a single range.
    Ranges expected{
        {0, 100 + head}, // what lies before "a", and a's local header
        // a's descriptor, all of "b" (2000 to 5000), and c's local header; "c" has no descriptor
        {2000 - qv::delta::descriptor_room, 5000 + head},
        {9950, 10000}, // d: its room is smaller than its header and descriptor
    };
    EXPECT_EQ(wanted, expected);
    // No entries: everything before the directory.
    EXPECT_EQ(qv::delta::first_round({}, 700), (Ranges{{0, 700}}));
}

// Only matched pieces whose room is exactly the kept header and data (and a descriptor as
// long as the kept one where they have one) are reused; a few of them, spread, are left to
// be fetched as samples.
TEST(DeltaPlan, ReusesKeptHeadersThatFitTheirRoomExactly)
{
    using qv::delta::KeptPiece;
    using qv::delta::Piece;
    // The kept piece holds two lengths counted from its header: up to where its data starts, and
    // up to its end. The room in the new archive runs from the piece's header to its next.
    struct Case {
        const char* name;
        Piece piece; // index 0, name of 1 byte, 1000 bytes of data
        KeptPiece kept;
        bool fits;
    };
    const std::uint64_t fixed = 31; // the fixed part and the name
    // In the case with 1016 bytes after the header, 1000 are data and 16 are left for the
    // descriptor. That is accepted when the kept descriptor is 16 bytes too. Rooms of 8 and 30 are
    // refused even where the kept piece has the same length, because no descriptor is that long.
    const Case cases[] = {
        {"exact", {0, 0, fixed + 1000, 1, 1000, false, true}, {fixed, fixed + 1000}, true},
        {"with an extra field", {0, 0, fixed + 40 + 1000, 1, 1000, false, true}, {fixed + 40, fixed + 1040}, true},
        {"bytes after the data", {0, 0, fixed + 1001, 1, 1000, false, true}, {fixed, fixed + 1001}, false},
        {"room shorter than header and data", {0, 0, fixed + 999, 1, 1000, false, true}, {fixed, fixed + 1000}, false},
        {"a descriptor as long as the kept one", {0, 0, fixed + 1016, 1, 1000, true, true}, {fixed, fixed + 1016}, true},
        {"a descriptor longer than the kept one", {0, 0, fixed + 1016, 1, 1000, true, true}, {fixed, fixed + 1012}, false},
        {"a descriptor too short", {0, 0, fixed + 1008, 1, 1000, true, true}, {fixed, fixed + 1008}, false},
        {"a descriptor too long", {0, 0, fixed + 1030, 1, 1000, true, true}, {fixed, fixed + 1030}, false},
        {"no room for a descriptor", {0, 0, fixed + 1000, 1, 1000, true, true}, {fixed, fixed + 1000}, false},
        {"not matched", {0, 0, fixed + 1000, 1, 1000, false, false}, {fixed, fixed + 1000}, false},
        {"an extra field past the first round's room", {0, 0, fixed + 65 + 1000, 1, 1000, false, true},
         {fixed + 65, fixed + 1065}, false},
        {"a header shorter than its name", {0, 0, 30 + 1000, 1, 1000, false, true}, {30, 1030}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nine like it around it, so that there are more than the samples.
        std::vector<Piece> pieces;
        std::vector<KeptPiece> kept;
        for (std::size_t i = 0; i < 10; ++i) {
            Piece p = c.piece;
            p.index = i;
            p.header = i * 10000;
            // Each copy keeps the room of the case while its header moves, so all ten get the same
            // answer.
            p.next = p.header + (c.piece.next - c.piece.header);
            pieces.push_back(p);
            kept.push_back(c.kept);
        }
        // Marks the reused pieces in place and returns the positions of the samples in the list.
        // The kept pieces are parallel to the pieces, so both need the same order and length.
        auto samples = qv::delta::reuse_headers(pieces, kept, 3);
        std::size_t reused = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            bool sample = std::find(samples.begin(), samples.end(), k) != samples.end();
            // A sample is there to be fetched, so it must not be marked as reused as well.
            EXPECT_FALSE(sample && pieces[k].reused) << k;
            reused += pieces[k].reused;
        }
        // Ten fitting pieces split into three samples and seven reused. If they do not fit, there
        // is nothing to sample either.
        EXPECT_EQ(samples.size(), c.fits ? 3u : 0u);
        EXPECT_EQ(reused, c.fits ? 7u : 0u);
        if (c.fits) {
            EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
            // Three neighbours such as 0, 1 and 2 would lie only 2 apart and fail here.
            EXPECT_GT(samples.back() - samples.front(), 4u) << "the samples are spread";
        }
    }
    // No more than the samples: nothing is reused, nothing sampled.
    std::vector<Piece> few{{0, 0, 1031, 1, 1000, false, true}, {1, 1031, 2062, 1, 1000, false, true}};
    // Both pieces fit, but two are no more than the four samples asked for.
    EXPECT_TRUE(qv::delta::reuse_headers(few, {{31, 1031}, {31, 1031}}, 4).empty());
    EXPECT_FALSE(few[0].reused || few[1].reused);
}

TEST(DeltaPlan, AroundTheDataIsAllButTheData)
{
    auto l = layout();
    auto pieces = qv::delta::pieces(l.entries, l.matched, 10000);
    const auto& a = pieces[0]; // 100 .. 2000, 1000 bytes of data
    // The second argument is where the data starts in the archive, here 231 with an extra field of
    // 100 bytes. The data runs to 1231, so the ranges are the header before it and what follows up
    // to the next entry at 2000.
    EXPECT_EQ(qv::delta::around_data(a, 100 + 30 + 1 + 100), (Ranges{{100, 231}, {1231, 2000}}));
    // Data that ends right at the next entry leaves only the header.
    EXPECT_EQ(qv::delta::around_data(a, 1000), (Ranges{{100, 1000}}));
    // A header that claims more room than there is, or less than its fixed part.
    EXPECT_EQ(qv::delta::around_data(a, 1001), std::nullopt);
    // The piece starts at 100 and its fixed part ends at 130, so data at 129 would begin inside
    // the header. In the check above, data from 1001 would end at 2001, one byte inside the next
    // entry.
    EXPECT_EQ(qv::delta::around_data(a, 129), std::nullopt);
}

// The multipart reader.

struct Part {
    // The offset is the place in the complete file that Content-Range gives, not a position in the
    // response body.
    std::uint64_t offset;
    std::string bytes;
};

// Feeds `body` in pieces of `piece` bytes; the parts' bytes joined per offset.
struct Read {
    // ok tells that no slice was refused, finished that the closing delimiter was reached. A good
    // body needs both.
    bool ok = false;
    bool finished = false;
    std::vector<Part> parts;
    std::string error;
};

Read read_multipart(const std::string& body, std::size_t piece, const std::string& boundary = "BOUND")
{
    Read r;
    // The reader gets the boundary, the limits of two parts and 12 bytes, a check that can refuse
    // a part by its range, and a receiver for the data. The check wants a complete size of 1000.
    qv::delta::MultipartReader reader(
        boundary, {2, 12}, [](const qv::transfer::ContentRange& range) { return range.complete == 1000u; },
        [&](std::uint64_t offset, std::string_view bytes) {
            // A part's data may arrive in several calls. Bytes that continue where the last ones
            // ended are joined to them, so the result does not depend on how the body was split.
            if (!r.parts.empty() && r.parts.back().offset + r.parts.back().bytes.size() == offset)
                r.parts.back().bytes.append(bytes);
            else
                r.parts.push_back({offset, std::string(bytes)});
            return true;
        });
    r.ok = true;
    // Stops at the first slice that is refused; the error and the finished state are read after
    // that.
    for (std::size_t at = 0; at < body.size() && r.ok; at += piece)
        r.ok = reader.feed(std::string_view(body).substr(at, piece));
    r.finished = reader.finished();
    r.error = reader.error();
    return r;
}

// The ranges name their last byte, so the parts are 5 and 7 bytes long, together exactly the 12
// allowed. The second part's data looks just like a delimiter after a line break, so only counting
// the bytes of its range can tell the two apart.
const std::string two_parts = "\r\n--BOUND\r\nContent-Type: application/zip\r\nContent-Range: bytes 0-4/1000\r\n\r\n"
                              "hello\r\n--BOUND\r\nContent-Range: bytes 500-506/1000\r\n\r\n--BOUND"
                              "\r\n--BOUND--\r\n";

TEST(DeltaMultipart, ReadsEveryPartWhereverTheBodyIsSplit)
{
    // The sizes go from single bytes to the whole body at once, so line ends, head lines and
    // delimiters are split at many different places.
    for (std::size_t piece = 1; piece <= two_parts.size(); ++piece) {
        SCOPED_TRACE(piece);
        Read r = read_multipart(two_parts, piece);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.finished);
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0].offset, 0u);
        EXPECT_EQ(r.parts[0].bytes, "hello");
        EXPECT_EQ(r.parts[1].offset, 500u);
        EXPECT_EQ(r.parts[1].bytes, "--BOUND"); // data that looks like a delimiter is data
    }
}

struct Malformed {
    const char* name;
    std::string body;
};

class MalformedMultipartTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedMultipartTest, IsRefused)
{
    Read r = read_multipart(GetParam().body, 7);
    // A refusal can take two forms. A wrong byte makes feed() fail, but a body that merely stops
    // early has nothing wrong in it and shows only in never being finished. A caller therefore has
    // to check both.
    EXPECT_FALSE(r.ok && r.finished) << GetParam().body;
}

// The numbers are picked just past a limit: 0-3 announces four bytes where five follow, 0-12 is 13
// bytes where 12 were asked for, and a complete size of 999 fails the check for 1000.
INSTANTIATE_TEST_SUITE_P(
    Delta, MalformedMultipartTest,
    ::testing::Values(
        Malformed{"OtherBoundary", "--OTHER\r\nContent-Range: bytes 0-4/1000\r\n\r\nhello\r\n--OTHER--\r\n"},
        Malformed{"NoContentRange", "--BOUND\r\nContent-Type: x\r\n\r\nhello\r\n--BOUND--\r\n"},
        Malformed{"UnsatisfiedRange", "--BOUND\r\nContent-Range: bytes */1000\r\n\r\nhello\r\n--BOUND--\r\n"},
        Malformed{"PartRefused", "--BOUND\r\nContent-Range: bytes 0-4/999\r\n\r\nhello\r\n--BOUND--\r\n"},
        Malformed{"MoreBytesThanTheRange", "--BOUND\r\nContent-Range: bytes 0-3/1000\r\n\r\nhello\r\n--BOUND--\r\n"},
        Malformed{"EndsInAPart", "--BOUND\r\nContent-Range: bytes 0-4/1000\r\n\r\nhel"},
        Malformed{"NoClosingDelimiter", "--BOUND\r\nContent-Range: bytes 0-4/1000\r\n\r\nhello\r\n"},
        Malformed{"EndlessPreamble", std::string(5000, 'x') + "\r\n--BOUND\r\n"},
        Malformed{"EndlessHeadLine", "--BOUND\r\nX-Long: " + std::string(10000, 'x') + "\r\n\r\n"},
        // Two ranges of 12 bytes were asked for.
        Malformed{"MorePartsThanAsked", "--BOUND\r\nContent-Range: bytes 0-0/1000\r\n\r\na\r\n--BOUND\r\n"
                                        "Content-Range: bytes 1-1/1000\r\n\r\nb\r\n--BOUND\r\n"
                                        "Content-Range: bytes 2-2/1000\r\n\r\nc\r\n--BOUND--\r\n"},
        Malformed{"MoreBytesThanAsked", "--BOUND\r\nContent-Range: bytes 0-12/1000\r\n\r\n0123456789abc\r\n--BOUND--\r\n"},
        Malformed{"ManyHeadLines", "--BOUND\r\n" + [] {
                      // Seventeen lines of ten bytes are only 170 bytes, so it is the number of
                      // head lines that has to be limited here, not their length.
                      std::string lines;
                      for (int i = 0; i < 17; ++i)
                          lines += "X-Pad: x\r\n";
                      return lines;
                  }() + "Content-Range: bytes 0-4/1000\r\n\r\nhello\r\n--BOUND--\r\n"},
        Malformed{"DataAfterTheClose",
                  "--BOUND\r\nContent-Range: bytes 0-4/1000\r\n\r\nhello\r\n--BOUND--\r\n" + std::string(5000, 'x')}),
    [](const auto& p) { return p.param.name; });

// No value in the boundary means that the response cannot be read as a set of byte ranges.
struct BoundaryCase {
    const char* name;
    const char* content_type;
    std::optional<std::string> boundary;
};

class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryTest, IsTakenFromByterangesOnly)
{
    EXPECT_EQ(qv::delta::byteranges_boundary(GetParam().content_type), GetParam().boundary);
}

// The type and the parameter's name are compared without regard to case, other parameters are
// passed over, and quotes are taken off while a space or colon inside them stays. An empty
// boundary counts as none.
INSTANTIATE_TEST_SUITE_P(
    Delta, BoundaryTest,
    ::testing::Values(BoundaryCase{"Plain", "multipart/byteranges; boundary=00000000000000000001",
                                   "00000000000000000001"},
                      BoundaryCase{"Quoted", "Multipart/ByteRanges;charset=x; Boundary=\"a b:c\"", "a b:c"},
                      BoundaryCase{"OtherType", "multipart/mixed; boundary=x", std::nullopt},
                      BoundaryCase{"NoBoundary", "multipart/byteranges", std::nullopt},
                      BoundaryCase{"EmptyBoundary", "multipart/byteranges; boundary=", std::nullopt},
                      BoundaryCase{"NotMultipart", "application/zip", std::nullopt}),
    [](const auto& p) { return p.param.name; });

} // namespace
