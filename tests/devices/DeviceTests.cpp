#include <optional>

#include "DevicesTest.h"

namespace {

using DeviceTest = LoggedTest;

void ExpectAbsent(const UniqueBstr& text) { EXPECT_FALSE(text); }

TEST_F(DeviceTest, DefaultRecord) {
    const CDevice device;
    EXPECT_EQ(0, device.GetDeviceId());
    ExpectAbsent(device.GetName());
    ExpectAbsent(device.GetIdentifier());
    EXPECT_EQ(0u, device.GetStatusFlags());
    EXPECT_TRUE(device.Present);
    EXPECT_TRUE(device.EventFlag);
    DEVICE_DESCRIPTION description;
    description.Key = "stale";
    description.Prepared = true;
    device.GetDescription(description);
    EXPECT_EQ("", description.Key);
    EXPECT_EQ("", description.ObexPath);
    EXPECT_EQ("", description.Service128Path);
    EXPECT_FALSE(description.IdentifiedByQuery);
    EXPECT_FALSE(description.Prepared);
}

// One wide text as a BSTR (which may hold NUL characters), or absent.
std::optional<WideString> Absent() { return std::nullopt; }

struct TextCase {
    const char* Title;
    std::optional<WideString> Before;  // set first (absent: never set)
    std::optional<WideString> Given;
    std::optional<WideString> Stored;  // absent: the field is absent
};

const TextCase TextCases[] = {
    {"absent on a default record stays absent", Absent(), Absent(), Absent()},
    {"absent keeps the old text", WideString(u"Old"), Absent(), WideString(u"Old")},
    {"a text replaces the old one", WideString(u"Old"), WideString(u"New"), WideString(u"New")},
    {"empty leaves an empty text", WideString(u"Old"), WideString(), WideString()},
    {"absent keeps an empty text", WideString(), Absent(), WideString()},
    {"cut at the first NUL", Absent(), WideString(u"AB\0CD", 5), WideString(u"AB")},
    {"leading NUL gives an empty text", WideString(u"Old"), WideString(u"\0X", 2), WideString()},
};

class DeviceTextTest : public DeviceTest, public ::testing::WithParamInterface<TextCase> {
protected:
    static void Set(CDevice& device, const std::optional<WideString>& text, bool name) {
        UniqueBstr bstr;
        if (text) bstr.reset(SysAllocStringLen(text->data(), static_cast<UINT>(text->size())));
        if (name) {
            device.SetName(bstr.get());
        } else {
            device.SetIdentifier(bstr.get());
        }
    }
};

TEST_P(DeviceTextTest, SetNameAndSetIdentifier) {
    const TextCase& c = GetParam();
    SCOPED_TRACE(c.Title);
    CDevice device;
    for (const bool name : {true, false}) {
        if (c.Before) Set(device, c.Before, name);
        Set(device, c.Given, name);
    }
    // Empty and absent both read as none; only a present text compares equal to "".
    const bool readable = c.Stored && !c.Stored->empty();
    const UniqueBstr name = device.GetName();
    const UniqueBstr identifier = device.GetIdentifier();
    ASSERT_EQ(readable, static_cast<bool>(name));
    ASSERT_EQ(readable, static_cast<bool>(identifier));
    if (readable) {
        EXPECT_EQ(*c.Stored, Text(name.get()));
        EXPECT_EQ(*c.Stored, Text(identifier.get()));
    }
    const UniqueBstr empty(SysAllocString(u""));
    EXPECT_EQ(c.Stored && c.Stored->empty(), device.HasName(empty.get()));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTextTest, ::testing::ValuesIn(TextCases));

TEST_F(DeviceTest, GettersHandOutIndependentCopies) {
    CDevice device;
    device.SetName(u"Phone");
    UniqueBstr first = device.GetName();
    const UniqueBstr second = device.GetName();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    first.reset();
    EXPECT_EQ(u"Phone", Text(device.GetName().get()));
}

TEST_F(DeviceTest, NameComparisonIsExactAndCaseSensitive) {
    CDevice device;
    const UniqueBstr phone(SysAllocString(u"Phone"));
    const UniqueBstr lower(SysAllocString(u"phone"));
    EXPECT_FALSE(device.HasName(phone.get()));
    device.SetName(u"Phone");
    EXPECT_TRUE(device.HasName(phone.get()));
    EXPECT_FALSE(device.HasName(lower.get()));
}

// A record with every field set away from its default (Present aside).
CDevice FullSource() {
    CDevice source;
    source.SetDeviceId(0x3005);
    source.SetName(u"Phone");
    source.SetIdentifier(u"0\\VID_1234&PID_00AB\\5&ABC&0&2");
    DEVICE_DESCRIPTION description;
    description.Key = "VID_1234&PID_00AB&";
    description.ObexPath = "obex";
    description.Service128Path = "s128";
    description.IdentifiedByQuery = true;
    description.Prepared = true;
    source.SetDescription(description);
    source.AddStatusFlags(2);
    source.EventFlag = false;
    return source;
}

void ExpectSameContent(const CDevice& expected, const CDevice& actual) {
    EXPECT_EQ(expected.GetDeviceId(), actual.GetDeviceId());
    EXPECT_EQ(Text(expected.GetName().get()), Text(actual.GetName().get()));
    EXPECT_EQ(Text(expected.GetIdentifier().get()), Text(actual.GetIdentifier().get()));
    DEVICE_DESCRIPTION left, right;
    expected.GetDescription(left);
    actual.GetDescription(right);
    EXPECT_EQ(left.Key, right.Key);
    EXPECT_EQ(left.ObexPath, right.ObexPath);
    EXPECT_EQ(left.Service128Path, right.Service128Path);
    EXPECT_EQ(left.IdentifiedByQuery, right.IdentifiedByQuery);
    EXPECT_EQ(left.Prepared, right.Prepared);
    EXPECT_EQ(expected.EventFlag, actual.EventFlag);
    EXPECT_EQ(expected.GetStatusFlags(), actual.GetStatusFlags());
}

TEST_F(DeviceTest, CopyIsPresentAssignmentCopiesPresence) {
    CDevice source = FullSource();
    source.Present = false;

    const CDevice copy(source);
    ExpectSameContent(source, copy);
    EXPECT_TRUE(copy.Present);

    CDevice assigned;
    assigned.SetName(u"Other");
    assigned = source;
    ExpectSameContent(source, assigned);
    EXPECT_FALSE(assigned.Present);

    // Deep copies: the source's later changes do not reach them.
    source.SetName(u"Renamed");
    EXPECT_EQ(u"Phone", Text(copy.GetName().get()));
    EXPECT_EQ(u"Phone", Text(assigned.GetName().get()));
}

TEST_F(DeviceTest, AssignmentOfAbsentTextsClearsThem) {
    CDevice target = FullSource();
    target = CDevice();
    EXPECT_FALSE(target.GetName());
    EXPECT_FALSE(target.GetIdentifier());
    EXPECT_EQ(0u, target.GetStatusFlags());
}

TEST_F(DeviceTest, StatusFlagsAreOnlyAdded) {
    CDevice device;
    device.AddStatusFlags(2);
    EXPECT_EQ(2u, device.GetStatusFlags());
    device.AddStatusFlags(1);
    EXPECT_EQ(3u, device.GetStatusFlags());
    device.AddStatusFlags(0);
    EXPECT_EQ(3u, device.GetStatusFlags());
}

struct MatchCase {
    const char* Left;
    const char* Right;
    bool Same;
};

TEST_F(DeviceTest, DescriptionsMatchByKeyBytes) {
    const MatchCase cases[] = {
        {"VID_1234&PID_00AB&", "VID_1234&PID_00AB&", true},
        {"VID_1234&PID_00AB&", "vid_1234&pid_00ab&", false},
        {"VID_1234&PID_00AB&", "VID_1234&PID_00AB", false},
        {"\xC4", "\xE4", false},
        {"", "", true},
    };
    for (const MatchCase& c : cases) {
        DEVICE_DESCRIPTION left = DescriptionWithKey(c.Left);
        DEVICE_DESCRIPTION right = DescriptionWithKey(c.Right);
        left.ObexPath = "one path";
        right.ObexPath = "another path";
        right.Prepared = true;
        EXPECT_EQ(c.Same, SameDevice(left, right)) << c.Left << " / " << c.Right;
        CDevice device;
        device.SetDescription(left);
        EXPECT_EQ(c.Same, device.Matches(right)) << c.Left << " / " << c.Right;
    }
}

}  // namespace
