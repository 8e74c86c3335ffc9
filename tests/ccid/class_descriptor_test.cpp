// Decoding of the CCID class descriptor: which bytes are a CCID class descriptor, and where each
// field the driver reads lies in it.
#include <gtest/gtest.h>

#include <vector>

#include <ntstatus.h>

#include "class_descriptor.h"

namespace {

using Bytes = std::vector<BYTE>;

// A 54-byte descriptor whose 32-bit fields each hold a distinct value, laid out by hand.
Bytes Descriptor(BYTE length, BYTE type) {
    Bytes bytes(54, 0);
    bytes[0] = length;
    bytes[1] = type;
    auto put = [&bytes](size_t offset, DWORD value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
        }
    };
    put(6, 0x00000003);    // dwProtocols
    put(10, 0x00000FA0);   // dwDefaultClock
    put(14, 0x00001F40);   // dwMaximumClock
    put(19, 0x00002A00);   // dwDataRate
    put(23, 0x00053FE6);   // dwMaxDataRate
    put(28, 0x000000FE);   // dwMaxIFSD
    put(36, 0x00000008);   // dwMechanical
    put(40, 0x000404BA);   // dwFeatures
    put(44, 0x0000010F);   // dwMaxCCIDMessageLength
    return bytes;
}

TEST(CcidClassDescriptor, DecodesEveryFieldFromItsOffset) {
    const Bytes bytes = Descriptor(0x36, 0x21);
    CcidClassDescriptor descriptor = {};
    ASSERT_EQ(CcidDecodeClassDescriptor(bytes.data(), &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.protocols, 0x00000003u);
    EXPECT_EQ(descriptor.defaultClock, 4000u);
    EXPECT_EQ(descriptor.maximumClock, 8000u);
    EXPECT_EQ(descriptor.dataRate, 10752u);
    EXPECT_EQ(descriptor.maxDataRate, 344038u);
    EXPECT_EQ(descriptor.maxIfsd, 254u);
    EXPECT_EQ(descriptor.mechanical, 8u);
    EXPECT_EQ(descriptor.features, 0x000404BAu);
    EXPECT_EQ(descriptor.maxMessageLength, 271u);
}

// The longest message an extended APDU needs is 10 + 65545 bytes; a larger declared length would
// size buffers by a value no exchange uses (up to 4 GiB from a hostile descriptor).
TEST(CcidClassDescriptor, LargestMessageIsTakenAtMostAsLongAsAnExtendedApduNeeds) {
    const struct {
        DWORD declared;
        DWORD decoded;
    } cases[] = {{65555, 65555}, {65556, 65555}, {0x00100000, 65555}, {0xFFFFFFFF, 65555}, {271, 271}};
    for (const auto& c : cases) {
        Bytes bytes = Descriptor(0x36, 0x21);
        for (int i = 0; i < 4; ++i) {
            bytes[44 + i] = static_cast<BYTE>(c.declared >> (8 * i));
        }
        CcidClassDescriptor descriptor = {};
        ASSERT_EQ(CcidDecodeClassDescriptor(bytes.data(), &descriptor), STATUS_SUCCESS);
        EXPECT_EQ(descriptor.maxMessageLength, c.decoded) << "declared " << c.declared;
    }
}

struct ValidityCase {
    const char* name;
    BYTE length;
    BYTE type;
    bool valid;
};

class DescriptorValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(DescriptorValidity, OnlyBLength0x36OfType0x21Decodes) {
    const ValidityCase& c = GetParam();
    const Bytes bytes = Descriptor(c.length, c.type);
    CcidClassDescriptor descriptor = {};
    descriptor.features = 0xA5A5A5A5;
    const NTSTATUS status = CcidDecodeClassDescriptor(bytes.data(), &descriptor);
    EXPECT_EQ(status, c.valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    // A refused descriptor leaves the record as it was.
    EXPECT_EQ(descriptor.features, c.valid ? 0x000404BAu : 0xA5A5A5A5u);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorValidity,
                         ::testing::Values(ValidityCase{"Ccid", 0x36, 0x21, true},
                                           ValidityCase{"ShorterLength", 0x34, 0x21, false},
                                           ValidityCase{"LongerLength", 0x37, 0x21, false},
                                           ValidityCase{"EndpointType", 0x36, 0x05, false},
                                           ValidityCase{"InterfaceType", 0x36, 0x04, false},
                                           ValidityCase{"Empty", 0x00, 0x00, false}),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

TEST(CcidClassDescriptor, NoClassBytesDoNotDecode) {
    CcidClassDescriptor descriptor = {};
    EXPECT_EQ(CcidDecodeClassDescriptor(nullptr, &descriptor), STATUS_INVALID_PARAMETER);
}

}  // namespace
