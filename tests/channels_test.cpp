// The gains from a sound's channels to a device's, against matrices written
// from the published downmix coefficients (ITU-R BS.775: centre and surrounds
// at -3 dB into the front pair, the LFE dropped) and the mapping rules.
#include "channels.h"
#include "pavi_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// As a gain this is 1/sqrt(2), so two passes through it give a half. In the 51ToMono case a back
// channel would reach the left at h and the left reaches mono at h, hence h * h = 0.5, while the
// centre arrives through both sides and gets 0.5 + 0.5 = 1.
const float h = 0.70710678f; // -3 dB

// Short names keep the masks readable. The positions a case uses fill its columns in this order,
// so FL | FR | BC means that the third gain in a row belongs to the back centre.
constexpr uint32_t FL = PV_SPEAKER_FRONT_LEFT, FR = PV_SPEAKER_FRONT_RIGHT,
                   FC = PV_SPEAKER_FRONT_CENTER, LFE = PV_SPEAKER_LOW_FREQUENCY,
                   BL = PV_SPEAKER_BACK_LEFT, BR = PV_SPEAKER_BACK_RIGHT,
                   BC = PV_SPEAKER_BACK_CENTER, SL = PV_SPEAKER_SIDE_LEFT,
                   SR = PV_SPEAKER_SIDE_RIGHT;

// One conversion and the gains expected from it. The counts, the mask and the rows have to agree,
// because the test body takes its loop bounds from the counts and indexes the rows with them.
struct matrix_case {
    const char *name;
    // Zero leaves the layout to the channel count: 6 is then read as FL FR FC LFE BL BR. A mask
    // whose number of bits differs from the count, or that holds an unlisted position, gives no
    // known layout, and the channels are expected to map one to one in order.
    uint32_t source_mask;
    int source_count;
    int device_count;
    // Each inner row needs source_count gains; the test checks how many rows there are but not how
    // long they are.
    std::vector<std::vector<float>> rows; // one row per device channel, one gain per source channel
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// matrix_case. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const matrix_case &c, std::ostream *out) { *out << c.name; }

// Device channel i from sound channel i, for `device` channels of `source`.
std::vector<std::vector<float>> one_to_one(int source, int device)
{
    std::vector<std::vector<float>> rows(size_t(device), std::vector<float>(size_t(source), 0.0f));
    for (int i = 0; i < source && i < device; ++i)
        rows[size_t(i)][size_t(i)] = 1;
    return rows;
}

class ChannelMatrix : public testing::TestWithParam<matrix_case> {};

TEST_P(ChannelMatrix, HasThePublishedGains)
{
    const matrix_case &c = GetParam();
    // A fatal check, since the loops below index rows by device channel and would read past the
    // end if a row were missing.
    ASSERT_EQ(int(c.rows.size()), c.device_count);
    // No expected gain is near -99, so an entry that the call leaves unwritten fails the
    // comparison instead of passing as a silent 0.
    std::vector<float> matrix(size_t(c.source_count * c.device_count), -99.0f);
    pavi::make_channel_matrix(c.source_mask, c.source_count, c.device_count, matrix.data());
    // The matrix is flat, with the gains of one device channel side by side. For 5.1 to stereo,
    // the centre's gain on the right is at 1 * 6 + 2 = 8.
    for (int d = 0; d < c.device_count; ++d)
        for (int s = 0; s < c.source_count; ++s)
            EXPECT_NEAR(matrix[size_t(d * c.source_count + s)], c.rows[size_t(d)][size_t(s)], 1e-6)
                << "device channel " << d << ", sound channel " << s;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelMatrix,
    testing::Values(
        matrix_case{"MonoToStereo", 0, 1, 2, {{1}, {1}}}, matrix_case{"MonoToMono", 0, 1, 1, {{1}}},
        matrix_case{"MonoTo51", 0, 1, 6, {{1}, {1}, {0}, {0}, {0}, {0}}},
        matrix_case{"LeftOnlyToStereo", FL, 1, 2, {{1}, {0}}},
        matrix_case{"StereoToStereo", 0, 2, 2, {{1, 0}, {0, 1}}},
        matrix_case{"StereoToMono", 0, 2, 1, {{h, h}}},
        matrix_case{"StereoTo51", 0, 2, 6, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        matrix_case{"ThreeToStereo", 0, 3, 2, {{1, 0, h}, {0, 1, h}}},
        matrix_case{"QuadToStereo", 0, 4, 2, {{1, 0, h, 0}, {0, 1, 0, h}}},
        matrix_case{"FiveToStereo", 0, 5, 2, {{1, 0, h, h, 0}, {0, 1, h, 0, h}}},
        // FL FR FC LFE BL BR
        matrix_case{"51ToStereo", 0, 6, 2, {{1, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h}}},
        matrix_case{"51ToMono", 0, 6, 1, {{h, h, 1, 0, 0.5f, 0.5f}}},
        matrix_case{
            "51ToQuad",
            0,
            6,
            4,
            {{1, 0, h, 0, 0, 0}, {0, 1, h, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}}},
        matrix_case{"51To51", 0, 6, 6, one_to_one(6, 6)},
        matrix_case{"51To71", 0, 6, 8, one_to_one(6, 8)},
        // FL FR FC LFE SL SR: the sides go to a 5.1 device's surrounds
        matrix_case{"51SideTo51", FL | FR | FC | LFE | SL | SR, 6, 6, one_to_one(6, 6)},
        // FL FR FC LFE BL BR SL SR
        matrix_case{"71ToStereo", 0, 8, 2, {{1, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h}}},
        matrix_case{"71To51",
                    0,
                    8,
                    6,
                    {{1, 0, 0, 0, 0, 0, 0, 0},
                     {0, 1, 0, 0, 0, 0, 0, 0},
                     {0, 0, 1, 0, 0, 0, 0, 0},
                     {0, 0, 0, 1, 0, 0, 0, 0},
                     {0, 0, 0, 0, 1, 0, 1, 0},
                     {0, 0, 0, 0, 0, 1, 0, 1}}},
        matrix_case{"BackCentreToStereo", FL | FR | BC, 3, 2, {{1, 0, h}, {0, 1, h}}},
        matrix_case{
            "BackCentreToQuad", FL | FR | BC, 3, 4, {{1, 0, 0}, {0, 1, 0}, {0, 0, h}, {0, 0, h}}},
        // Unknown layouts, channel to channel in order
        matrix_case{"SevenToStereo", 0, 7, 2, one_to_one(7, 2)},
        matrix_case{"StereoToSevenChannelDevice", 0, 2, 7, one_to_one(2, 7)},
        matrix_case{"MaskWithoutABitPerChannel", FL | FR, 3, 2, {{1, 0, 0}, {0, 1, 0}}},
        matrix_case{"MaskWithAnUnlistedPosition", FL | 0x800u, 2, 2, {{1, 0}, {0, 1}}}),
    [](const testing::TestParamInfo<matrix_case> &info) { return std::string(info.param.name); });

TEST(StandardChannelMask, NamesTheUsualLayouts)
{
    // A single channel counts as a centre here, though the mono cases above expect full gain on
    // both sides of a stereo device.
    EXPECT_EQ(pavi::standard_channel_mask(1), FC);
    EXPECT_EQ(pavi::standard_channel_mask(2), FL | FR);
    EXPECT_EQ(pavi::standard_channel_mask(3), FL | FR | FC);
    EXPECT_EQ(pavi::standard_channel_mask(4), FL | FR | BL | BR);
    EXPECT_EQ(pavi::standard_channel_mask(5), FL | FR | FC | BL | BR);
    EXPECT_EQ(pavi::standard_channel_mask(6), FL | FR | FC | LFE | BL | BR);
    EXPECT_EQ(pavi::standard_channel_mask(8), FL | FR | FC | LFE | BL | BR | SL | SR);
    // Counts without a usual layout give 0, including 7, which lies between two counts that have
    // one. The count is streamed so that a failure tells which pass of the loop it came from.
    for (int count : {0, 7, 9, 16, 255})
        EXPECT_EQ(pavi::standard_channel_mask(count), 0u) << count;
}

} // namespace
