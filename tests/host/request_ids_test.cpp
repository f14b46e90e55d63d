// Request ids per requester: mapping in and out, and every way a mapping ends.
#include "request_ids.h"

#include "wire/zem_request_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zem::host {
namespace {

TEST(RequestIds, SameIdFromTwoRequestersGetsTwoHostIdsAndMapsBack)
{
    RequestIds ids;
    std::vector<std::uint32_t> ended;
    const auto a = ids.inbound(1, 7, ended);
    const auto b = ids.inbound(2, 7, ended);
    EXPECT_NE(a, b);
    EXPECT_EQ(ids.inbound(1, 7, ended), a); // the same pair keeps its host id
    ASSERT_TRUE(ids.outbound(a));
    EXPECT_EQ(ids.outbound(a)->requester, 1u);
    EXPECT_EQ(ids.outbound(b)->requester, 2u);
    EXPECT_EQ(ids.outbound(b)->id, 7);
    EXPECT_FALSE(ids.outbound(a + b + 100)); // nobody's
    EXPECT_TRUE(ended.empty());
}

TEST(RequestIds, ForgetRetireAndExpireEndMappingsAndSayWhich)
{
    RequestIds ids(2);
    std::vector<std::uint32_t> ended;
    const auto first = ids.inbound(1, 1, ended);
    const auto second = ids.inbound(1, 2, ended);
    const auto third = ids.inbound(1, 3, ended); // over the share: the oldest retires
    EXPECT_EQ(ended, std::vector<std::uint32_t>{first});
    EXPECT_FALSE(ids.outbound(first));

    const auto other = ids.inbound(2, 1, ended);
    auto forgotten = ids.forget(1);
    std::sort(forgotten.begin(), forgotten.end());
    std::vector<std::uint32_t> expected{second, third};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(forgotten, expected);
    EXPECT_TRUE(ids.outbound(other));

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ids.expire(RequestIds::Clock::now()), std::vector<std::uint32_t>{other});
    EXPECT_EQ(ids.size(), 0u);
}

TEST(RequestIds, HostIdsKeepClearOfPassThroughIds)
{
    RequestIds ids;
    ids.pass_through(1);
    ids.pass_through(2);
    std::vector<std::uint32_t> ended;
    const auto mapped = ids.inbound(5, 1, ended);
    EXPECT_NE(mapped, 1u);
    EXPECT_NE(mapped, 2u);
}

TEST(RequestIds, TerminateRecordDecodesAsTerminateOfTheHostId)
{
    const auto bytes = terminate_record(0x01020304u);
    zem_request_data record{};
    ASSERT_EQ(zem_decode_record(bytes.data(), static_cast<int>(bytes.size()), &record, 7168), 0);
    EXPECT_EQ(record.request_id, 0x01020304);
    EXPECT_EQ(record.action, ZEM_TERMINATE);
    zem_release_decoded(&record);
    EXPECT_EQ(request_id_of(bytes.data(), bytes.size()), 0x01020304u);

    std::vector<std::uint8_t> payload(bytes);
    set_request_id(payload.data(), 9);
    EXPECT_EQ(request_id_of(payload.data(), payload.size()), 9u);
    EXPECT_FALSE(request_id_of(payload.data(), 3));
}

} // namespace
} // namespace zem::host
