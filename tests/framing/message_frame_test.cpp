// Message frames as both ends lay them out: a data chunk cut to its length
// for a reader of short chunks, whole otherwise, and the same bytes whether
// the frame is written in one piece or as its head and then the message.
#include "framing/frame_input.h"
#include "framing/message_frame.h"
#include "wire/zem_request_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using zem::framing::FrameInput;
using zem::framing::FrameView;

constexpr int kChunk = 64;

// A data record of chunk size kChunk with `length` bytes of 'x' and
// leftovers of an earlier chunk ('?') behind them.
std::vector<std::uint8_t> data_record(int length) {
    char data[kChunk];
    std::memset(data, '?', sizeof data);
    std::memset(data, 'x', static_cast<std::size_t>(length));
    zem_request_data record{};
    record.request_id = 9;
    record.action = ZEM_STORE;
    record.source = const_cast<char *>("a");
    record.destination = const_cast<char *>("b/c");
    record.length = length;
    record.data = data;
    std::vector<std::uint8_t> out(1024);
    const int size =
        zem_encode_record(&record, reinterpret_cast<char *>(out.data()), static_cast<int>(out.size()), kChunk);
    out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return out;
}

// The payload of the one frame in `bytes`.
std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t> &bytes) {
    FrameInput input(4096);
    const auto room = input.room(4096);
    std::memcpy(room.data(), bytes.data(), bytes.size());
    input.received(bytes.size());
    FrameView frame;
    EXPECT_EQ(input.next(frame), FrameInput::Next::frame);
    EXPECT_EQ(frame.channel, "zem_data");
    EXPECT_EQ(input.unread(), 0u);
    return {frame.payload.begin(), frame.payload.end()};
}

TEST(MessageFrame, AChunkIsCutToItsLengthOnlyForAReaderOfShortChunks) {
    for (const int length : {0, 1, 3, 4, 17, kChunk - 1, kChunk}) {
        SCOPED_TRACE(length);
        const auto record = data_record(length);
        ASSERT_FALSE(record.empty());
        for (const bool short_chunks : {false, true}) {
            SCOPED_TRACE(short_chunks);
            const auto frame = zem::framing::message_frame("zem_data", record.data(), record.size(), short_chunks);
            const bool cut = short_chunks && length < kChunk;
            EXPECT_EQ(frame.cut.has_value(), cut);
            EXPECT_EQ(frame.payload, cut ? record.size() - kChunk + ((length + 3) & ~3) : record.size());

            std::vector<std::uint8_t> whole(frame.size());
            zem::framing::write_message_frame(frame, "zem_data", record.data(), frame.payload, whole.data());
            // Written as its head and the rewritten count, then the rest
            // straight from the message.
            std::vector<std::uint8_t> split(frame.head + frame.rewritten());
            zem::framing::write_message_frame(frame, "zem_data", record.data(), frame.rewritten(), split.data());
            split.insert(split.end(), record.begin() + static_cast<std::ptrdiff_t>(frame.rewritten()),
                         record.begin() + static_cast<std::ptrdiff_t>(frame.payload));

            for (const auto &bytes : {whole, split}) {
                const auto payload = payload_of(bytes);
                zem_request_data decoded{};
                int count = -1;
                ASSERT_EQ(zem_decode_record_in_place(payload.data(), static_cast<int>(payload.size()), &decoded,
                                                     kChunk, &count),
                          0);
                EXPECT_EQ(count, cut ? length : kChunk);
                EXPECT_EQ(decoded.length, length);
                EXPECT_STREQ(decoded.destination, "b/c");
                if (length) {
                    EXPECT_EQ(std::string(decoded.data, static_cast<std::size_t>(length)),
                              std::string(static_cast<std::size_t>(length), 'x'));
                }
                zem_release_in_place(&decoded);
            }
            if (cut) {
                // Whole, the padding behind the data is zeros, not the leftovers.
                const auto payload = payload_of(whole);
                for (std::size_t i = payload.size() - ((4 - length % 4) % 4); i < payload.size(); ++i)
                    EXPECT_EQ(payload[i], 0) << i;
            } else {
                EXPECT_EQ(payload_of(whole), record);
            }
        }
    }
}

TEST(MessageFrame, WhatIsNotADataChunkTravelsAsItIs) {
    const std::vector<std::uint8_t> ack = {0, 0, 0, 9, 0, 0, 0, 3};
    const auto frame = zem::framing::message_frame("zem_data", ack.data(), ack.size(), true);
    EXPECT_FALSE(frame.cut);
    EXPECT_EQ(frame.rewritten(), 0u);
    std::vector<std::uint8_t> bytes(frame.size());
    zem::framing::write_message_frame(frame, "zem_data", ack.data(), frame.payload, bytes.data());
    EXPECT_EQ(payload_of(bytes), ack);
}

} // namespace
