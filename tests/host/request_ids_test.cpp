// Request ids per requester: mapping in and out, and every way a mapping ends.
#include "request_ids.h"

#include "wire/zem_request_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zem::host {
namespace {

// Two requesters may both use id 7; each (requester, id) pair gets its own host id, repeating a
// pair returns the same host id, and outbound turns a host id back into the requester and its id.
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
    // a + b + 100 differs from both issued host ids, so outbound finds no mapping and returns an
    // empty result.
    EXPECT_FALSE(ids.outbound(a + b + 100)); // nobody's
    EXPECT_TRUE(ended.empty());
}

TEST(RequestIds, ForgetRetireAndExpireEndMappingsAndSayWhich)
{
    // With a share of 2 per requester, a third live mapping for requester 1 retires that
    // requester's oldest one, and inbound reports the retired host id through `ended`.
    RequestIds ids(2);
    std::vector<std::uint32_t> ended;
    const auto first = ids.inbound(1, 1, ended);
    const auto second = ids.inbound(1, 2, ended);
    const auto third = ids.inbound(1, 3, ended); // over the share: the oldest retires
    EXPECT_EQ(ended, std::vector<std::uint32_t>{first});
    EXPECT_FALSE(ids.outbound(first));

    const auto other = ids.inbound(2, 1, ended);
    // forget returns the host ids of every mapping requester 1 still had, in no promised order,
    // hence both lists are sorted before comparing; requester 2's mapping survives.
    auto forgotten = ids.forget(1);
    std::sort(forgotten.begin(), forgotten.end());
    std::vector<std::uint32_t> expected{second, third};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(forgotten, expected);
    EXPECT_TRUE(ids.outbound(other));

    // The 2 ms sleep puts now() past the moment `other` was mapped, so expire ends it and returns
    // its host id, leaving no mappings.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ids.expire(RequestIds::Clock::now()), std::vector<std::uint32_t>{other});
    EXPECT_EQ(ids.size(), 0u);
}

TEST(RequestIds, HostIdsKeepClearOfPassThroughIds)
{
    RequestIds ids;
    // Ids registered with pass_through are off limits, so inbound must hand out a host id other
    // than 1 and 2.
    ids.pass_through(1);
    ids.pass_through(2);
    std::vector<std::uint32_t> ended;
    const auto mapped = ids.inbound(5, 1, ended);
    EXPECT_NE(mapped, 1u);
    EXPECT_NE(mapped, 2u);
}

TEST(RequestIds, TerminateRecordDecodesAsTerminateOfTheHostId)
{
    // The terminate record must decode as ZEM_TERMINATE carrying the host id, and request_id_of
    // must read that same id straight from the raw bytes.
    const auto bytes = terminate_record(0x01020304u);
    zem_request_data record{};
    ASSERT_EQ(zem_decode_record(bytes.data(), static_cast<int>(bytes.size()), &record, 7168), 0);
    EXPECT_EQ(record.request_id, 0x01020304);
    EXPECT_EQ(record.action, ZEM_TERMINATE);
    zem_release_decoded(&record);
    EXPECT_EQ(request_id_of(bytes.data(), bytes.size()), 0x01020304u);

    std::vector<std::uint8_t> payload(bytes);
    // set_request_id rewrites the id in place; a 3-byte prefix is too short to hold an id, so
    // request_id_of yields nothing.
    set_request_id(payload.data(), 9);
    EXPECT_EQ(request_id_of(payload.data(), payload.size()), 9u);
    EXPECT_FALSE(request_id_of(payload.data(), 3));
}

TEST(RequestIds, RefusalRecordsTakeTheFormOfTheirActionsAnswer)
{
    // Each row gives the action refused, what the refusal decodes as, and its offset and final;
    // for example a ZEM_RETRIEVE refusal decodes as ZEM_FAILED with ZEM_RC_HOST_BUSY in offset,
    // while answer 0 means refusal_record returns no bytes.
    const struct {
        std::int32_t action;
        std::int32_t answer; // 0: no answer at all
        std::int32_t offset;
        std::int32_t final;
    } cases[] = {
        {ZEM_STORE, ZEM_RC_HOST_BUSY, 0, 0},
        {ZEM_REMOVE, ZEM_RC_HOST_BUSY, 0, 1},
        {ZEM_RETRIEVE, ZEM_FAILED, ZEM_RC_HOST_BUSY, 0},
        {ZEM_DISK_USAGE, ZEM_FAILED, ZEM_RC_HOST_BUSY, 0},
        {ZEM_PREPARE, 0, 0, 0},
        {ZEM_TERMINATE, 0, 0, 0},
        {ZEM_ACK, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        const auto bytes = refusal_record(77, static_cast<std::uint32_t>(c.action), ZEM_RC_HOST_BUSY);
        if (c.answer == 0) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        zem_request_data record{};
        ASSERT_EQ(zem_decode_record(bytes.data(), static_cast<int>(bytes.size()), &record, 7168), 0);
        EXPECT_EQ(record.request_id, 77);
        EXPECT_EQ(record.action, c.answer);
        EXPECT_EQ(record.offset, c.offset);
        EXPECT_EQ(record.final, c.final);
        zem_release_decoded(&record);
    }
}

TEST(RequestIds, FinalIsReadBehindStringsOfEveryPadding)
{
    char data[8] = "abcdefg";
    // Strings of 0 to 5 characters in source and net_dir shift the fields after them, so final_of
    // has to step over every amount of padding to reach `final`.
    for (const char *text : {"", "a", "ab", "abc", "abcd", "abcde"}) {
        for (const int final : {0, 1}) {
            zem_request_data record{};
            record.request_id = 5;
            record.source = const_cast<char *>(text);
            record.destination = const_cast<char *>("dst");
            record.net_dir = const_cast<char *>(text);
            record.length = 3;
            record.final = final;
            record.data = data;
            std::vector<std::uint8_t> bytes(128);
            const int length =
                zem_encode_record(&record, reinterpret_cast<char *>(bytes.data()), static_cast<int>(bytes.size()), 8);
            ASSERT_GT(length, 0);
            EXPECT_EQ(final_of(bytes.data(), static_cast<std::size_t>(length)), std::uint32_t(final)) << text;
        }
    }
    // A message that ends before `final`, or whose string runs past its end.
    const auto reply = terminate_record(3);
    // Every prefix shorter than 36 bytes cuts the message before `final`, so final_of must return
    // nothing.
    for (std::size_t cut = 0; cut < 36; ++cut) EXPECT_FALSE(final_of(reply.data(), cut)) << cut;
    std::vector<std::uint8_t> lying(reply);
    // A length of 0x7f makes the source string run past the message's end, so final_of must refuse
    // to read `final`.
    lying[12] = 0x7f; // the source's length
    EXPECT_FALSE(final_of(lying.data(), lying.size()));
}

} // namespace
} // namespace zem::host
