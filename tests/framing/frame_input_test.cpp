// Frames taken from a byte stream however its reads split it, refused as
// soon as their first bytes are wrong, and in a buffer that grows only with
// the bytes that came.
#include "framing/frame_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zem::framing::FrameInput;
using zem::framing::FrameView;
namespace tcp = zem::tcp;

// Read block size used throughout: the capacity handed to every FrameInput here and the hold
// passed to room(), so reads and buffer bounds in the tests scale with it.
constexpr std::size_t kBlock = 1024;

// Builds one encoded frame whose payload is `size` copies of `fill`; a size of 0 gives an empty
// payload.
std::vector<std::uint8_t> frame_bytes(std::uint8_t type, std::string_view channel, std::size_t size, char fill) {
    const std::string payload(size, fill);
    return tcp::encode_frame(type, channel, payload.data(), payload.size());
}

// Puts `bytes` into the input in reads of at most `step` bytes (and at most
// what room() offers), calling `after_read` with the count read so far after
// each read.
template <typename AfterRead>
void feed(FrameInput &input, const std::uint8_t *bytes, std::size_t size, std::size_t step, std::size_t hold,
          AfterRead after_read) {
    // Each read is the smallest of step, the bytes left and the room offered; for example, 20
    // bytes with step 7 and ample room arrive as reads of 7, 7 and 6.
    for (std::size_t at = 0; at < size;) {
        const auto room = input.room(hold);
        // An empty room would stall the loop, so it fails here; the assertion returns from feed
        // only, and the calling test carries on.
        ASSERT_FALSE(room.empty());
        const std::size_t n = std::min({step, size - at, room.size()});
        std::memcpy(room.data(), bytes + at, n);
        input.received(n);
        at += n;
        after_read(at);
    }
}

// Same as above for callers that take their frames only after the whole feed.
void feed(FrameInput &input, const std::uint8_t *bytes, std::size_t size, std::size_t step, std::size_t hold) {
    feed(input, bytes, size, step, hold, [](std::size_t) {});
}

// The defaulted equality lets EXPECT_EQ compare whole vectors of taken frames against what was
// sent.
struct Taken {
    std::uint8_t type;
    std::string channel;
    std::string payload;
    bool operator==(const Taken &) const = default;
};

// Takes frames until next() reports anything but a frame; a partial or refused frame stops the
// loop and its bytes stay unread.
std::vector<Taken> take_all(FrameInput &input) {
    std::vector<Taken> out;
    FrameView frame;
    // Type, channel and payload are copied into owning strings before the next call to next().
    while (input.next(frame) == FrameInput::Next::frame)
        out.push_back({frame.type, std::string(frame.channel),
                       std::string(reinterpret_cast<const char *>(frame.payload.data()), frame.payload.size())});
    return out;
}

// Frames one after another, and what each should come out as.
struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<Taken> sent;
    // Appends the encoded frame to the stream and records what decoding it should give back.
    void add(std::uint8_t type, std::string_view channel, std::size_t size, char fill) {
        const auto frame = frame_bytes(type, channel, size, fill);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        sent.push_back({type, std::string(channel), std::string(size, fill)});
    }
};

TEST(FrameInput, FramesComeOutWholeHoweverTheReadsSplitThem) {
    Stream stream;
    stream.add(tcp::kListen, "zem_reply", 0, 0);
    stream.add(tcp::kMessage, "zem_ack", 12, 'a');
    stream.add(tcp::kMessage, "zem_data", 5 * kBlock + 3, 'd'); // larger than a read block
    stream.add(tcp::kMessage, std::string(255, 'c'), 1, 'b');
    stream.add(tcp::kOptions, "zem", 15, 'o');
    // The steps run from single bytes to 100 blocks, far more than the whole stream, so the
    // largest step is bounded only by what room() offers.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kBlock / 3, kBlock, 100 * kBlock}) {
        SCOPED_TRACE(step);
        FrameInput input(kBlock);
        std::vector<Taken> got;
        // The frames a read completes are taken before the next.
        feed(input, stream.bytes.data(), stream.bytes.size(), step, kBlock, [&](std::size_t) {
            const auto taken = take_all(input);
            got.insert(got.end(), taken.begin(), taken.end());
        });
        EXPECT_EQ(got, stream.sent);
        // Nothing left unread means every byte of the stream went into a frame that was taken.
        EXPECT_EQ(input.unread(), 0u);
    }
}

// Large messages read straight into buffers of the caller's: the same frames
// come out however the reads split them, the payloads of large messages in
// their own buffers, and whatever the buffer held before is overwritten.
TEST(FrameInput, LargePayloadsGoStraightIntoTheCallersBuffers) {
    Stream stream;
    stream.add(tcp::kMessage, "zem_data", 5 * kBlock + 3, 'd');
    stream.add(tcp::kMessage, "zem_ack", 12, 'a');
    stream.add(tcp::kMessage, std::string(255, 'c'), 2 * kBlock, 'b');
    stream.add(tcp::kMessage, "zem_data", kBlock - 1, 's'); // below the threshold
    stream.add(tcp::kOptions, "zem", 3 * kBlock, 'o');      // not a message
    stream.add(tcp::kMessage, "zem_data", kBlock, 'e');
    stream.add(tcp::kMessage, "zem_data", 8 * kBlock + 1, 'f'); // above the bound: grows the input's own buffer
    for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{7}, kBlock / 3, kBlock + 1}) {
        SCOPED_TRACE(step);
        FrameInput input(kBlock);
        std::size_t given = 0;
        // Message payloads of at least kBlock bytes and at most 8*kBlock are asked for through the
        // callback; in this stream those are the 5*kBlock+3, 2*kBlock and kBlock messages, which
        // gives the count of 3 checked below.
        input.divert_payloads(kBlock, 8 * kBlock, [&](std::size_t size) {
            // Buffers come back used: larger or smaller than asked, full of other bytes.
            ++given;
            // Odd calls get a buffer 100 bytes too large and even calls one half the size, both
            // filled with 'x', so the input has to resize and overwrite what it is given.
            return std::vector<std::uint8_t>(given % 2 ? size + 100 : size / 2, 'x');
        });
        std::vector<Taken> got;
        std::size_t diverted = 0;
        feed(input, stream.bytes.data(), stream.bytes.size(), step, kBlock, [&](std::size_t read) {
            // The input never holds more unread bytes than have been read so far, even while
            // payloads are diverted.
            EXPECT_LE(input.unread(), read);
            FrameView frame;
            while (input.next(frame) == FrameInput::Next::frame) {
                got.push_back({frame.type, std::string(frame.channel),
                               std::string(reinterpret_cast<const char *>(frame.payload.data()),
                                           frame.payload.size())});
                // take_payload() is empty for frames that were not diverted, and those frames are
                // counted only through got.
                const auto payload = input.take_payload();
                if (payload.empty()) continue;
                ++diverted;
                EXPECT_EQ(std::string(payload.begin(), payload.end()), got.back().payload);
                EXPECT_EQ(frame.type, tcp::kMessage);
                EXPECT_GE(payload.size(), kBlock);
            }
        });
        EXPECT_EQ(got, stream.sent);
        EXPECT_EQ(input.unread(), 0u);
        // Read in pieces smaller than a block, every large message is diverted.
        if (step < kBlock) {
            EXPECT_EQ(diverted, 3u);
        }
        // For every step, each buffer the callback handed out comes back through take_payload(),
        // so buffers given equals payloads diverted.
        EXPECT_EQ(diverted, given);
    }
}

TEST(FrameInput, ADiscardedInputDropsAPayloadOnItsWay) {
    const auto large = frame_bytes(tcp::kMessage, "zem_data", 4 * kBlock, 'l');
    const auto small = frame_bytes(tcp::kMessage, "zem_ack", 10, 's');
    FrameInput input(kBlock);
    input.divert_payloads(kBlock, 8 * kBlock, [](std::size_t size) { return std::vector<std::uint8_t>(size); });
    // Only the first 2*kBlock bytes of the 4*kBlock message arrive, in reads of 100, so its
    // diverted payload is still on its way.
    feed(input, large.data(), 2 * kBlock, 100, kBlock);
    FrameView frame;
    ASSERT_EQ(input.next(frame), FrameInput::Next::partial);
    EXPECT_EQ(input.unread(), 2 * kBlock);
    // Discarding drops the unread bytes and the half-filled payload; the small frame after it then
    // comes out alone, with nothing left to take.
    input.discard();
    EXPECT_EQ(input.unread(), 0u);
    feed(input, small.data(), small.size(), small.size(), kBlock);
    EXPECT_EQ(take_all(input), (std::vector<Taken>{{tcp::kMessage, "zem_ack", std::string(10, 's')}}));
    EXPECT_TRUE(input.take_payload().empty());
}

TEST(FrameInput, AWrongFrameIsToldByItsFirstBytes) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes; // the start of a frame only
        FrameInput::Next expected;
    };
    const std::vector<Case> cases = {
        {"no body", {0, 0, 0, 0}, FrameInput::Next::bad_length},
        {"no room for a name", {0, 0, 0, 3}, FrameInput::Next::bad_length},
        {"beyond the limit", {0x01, 0x10, 0, 1}, FrameInput::Next::bad_length},
        {"beyond the caller's limit", {0, 0, 0x10, 0}, FrameInput::Next::bad_length},
        {"type 0", {0, 0, 1, 0, 0, 0, 1}, FrameInput::Next::malformed},
        {"unknown type", {0, 0, 1, 0, 8, 0, 1}, FrameInput::Next::malformed},
        {"empty name", {0, 0, 1, 0, 2, 0, 0}, FrameInput::Next::malformed},
        {"name past the body", {0, 0, 0, 8, 2, 0, 6}, FrameInput::Next::malformed},
        {"LISTEN with a payload", {0, 0, 0, 9, 1, 0, 3}, FrameInput::Next::malformed},
        {"good so far", {0, 0, 1, 0, 2, 0, 3, 'z'}, FrameInput::Next::partial},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FrameInput input(kBlock);
        feed(input, c.bytes.data(), c.bytes.size(), 64, kBlock);
        FrameView frame;
        // The caller's limit of 0x800 (2048) refuses the case that announces 0x1000 (4096) even
        // though the input's own limit would allow it.
        EXPECT_EQ(input.next(frame, 0x800), c.expected);
        // A refused or partial frame is not consumed, so the caller can still inspect or drop it.
        EXPECT_EQ(input.unread(), c.bytes.size()) << "the frame stays where it is";
    }
    FrameInput input(kBlock);
    // Announces 0x7fffffff bytes; announced() reports the refused length as it came.
    const std::uint8_t huge[] = {0x7f, 0xff, 0xff, 0xff};
    feed(input, huge, sizeof huge, 4, kBlock);
    FrameView frame;
    EXPECT_EQ(input.next(frame), FrameInput::Next::bad_length);
    EXPECT_EQ(input.announced(), 0x7fffffffu);
}

TEST(FrameInput, TheBufferGrowsWithTheBytesThatCome) {
    // A frame that announces 16 MiB gets room as its bytes arrive: never
    // more than twice what came, plus a read.
    const std::size_t body = tcp::kMaxFrame - 1024 * 1024;
    std::vector<std::uint8_t> head(tcp::frame_head_size("zem_data"));
    // The payload is the body less 3 bytes for the type and the two-byte name length and less 8
    // for "zem_data", so the frame fills exactly 4 + body bytes.
    tcp::encode_frame_head(tcp::kMessage, "zem_data", body - 3 - 8, head.data());
    FrameInput input(kBlock);
    // The first 15 bytes are exactly the head: 4 length bytes, 1 type byte, 2 name-length bytes
    // and the 8-byte name.
    feed(input, head.data(), 15, 15, kBlock);
    const std::vector<std::uint8_t> block(64 * 1024, 'x');
    std::size_t received = 15;
    FrameView frame;
    while (received < 4 + body) {
        const auto room = input.room(kBlock);
        // Capacity may stay at most twice what has arrived plus one read; after the 15-byte head
        // that bound is max(30, 1024) + 1024 = 2048.
        ASSERT_LE(room.size() + input.unread(), std::max(2 * received, kBlock) + kBlock);
        const std::size_t n = std::min({block.size(), room.size(), 4 + body - received});
        std::memcpy(room.data(), block.data(), n);
        input.received(n);
        received += n;
        if (received < 4 + body) {
            ASSERT_EQ(input.next(frame), FrameInput::Next::partial);
        }
    }
    ASSERT_EQ(input.next(frame), FrameInput::Next::frame);
    EXPECT_EQ(frame.payload.size(), body - 3 - 8);
    EXPECT_EQ(frame.channel, "zem_data");
}

TEST(FrameInput, UntakenFramesStopTheReadsAtWhatTheCallerHolds) {
    const auto one = frame_bytes(tcp::kMessage, "zem_ack", 100, 'a');
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 100; ++i) stream.insert(stream.end(), one.begin(), one.end());
    FrameInput input(kBlock);
    std::size_t at = 0;
    for (;;) {
        // room() turns empty once the untaken bytes reach the hold of 4*kBlock, so the loop stops
        // before the 100 frames are all read.
        const auto room = input.room(4 * kBlock);
        if (room.empty()) break;
        const std::size_t n = std::min(room.size(), stream.size() - at);
        ASSERT_GT(n, 0u);
        std::memcpy(room.data(), stream.data() + at, n);
        input.received(n);
        at += n;
    }
    EXPECT_GE(input.unread(), 4 * kBlock);
    EXPECT_LT(at, stream.size());
    // Every whole frame among the bytes read comes out, and a frame cut off by the stop stays
    // partial.
    EXPECT_EQ(take_all(input).size(), at / one.size());
}

TEST(FrameInput, ALookForAFrameTakesNothing) {
    FrameInput input(kBlock);
    for (const auto &bytes : {frame_bytes(tcp::kMessage, "zem_reply", 40, 'r'),
                              frame_bytes(tcp::kRefused, "zem", 9, 'n'), frame_bytes(tcp::kMessage, "zem_data", 2, 'd')})
        feed(input, bytes.data(), bytes.size(), bytes.size(), kBlock);
    // The temporary from frame_bytes lives until the end of this statement, so its data stays
    // valid while feed copies 20 of its bytes.
    feed(input, frame_bytes(tcp::kRefused, "zem", 99, 'p').data(), 20, 20, kBlock); // a partial one
    const std::size_t unread = input.unread();
    std::string reason;
    // any() tries complete frames against the predicate and takes none of them, whether or not one
    // matches.
    EXPECT_TRUE(input.any([&](const FrameView &frame) {
        if (frame.type != tcp::kRefused) return false;
        reason.assign(reinterpret_cast<const char *>(frame.payload.data()), frame.payload.size());
        return true;
    }));
    EXPECT_EQ(reason, "nnnnnnnnn");
    // The partial refused frame, whose payload is 99 bytes, is never offered to the predicate.
    EXPECT_FALSE(input.any([](const FrameView &frame) { return frame.payload.size() == 99; }));
    EXPECT_EQ(input.unread(), unread);
    EXPECT_EQ(take_all(input).size(), 3u);
}

TEST(FrameInput, AWaitingReaderKeepsOnlyItsUnreadBytes) {
    const auto first = frame_bytes(tcp::kMessage, "zem_ack", 60, 'a');
    const auto second = frame_bytes(tcp::kMessage, "zem_svc", 300, 'b');
    FrameInput input(kBlock);
    feed(input, first.data(), first.size(), first.size(), kBlock);
    feed(input, second.data(), 100, 100, kBlock); // the second one begun
    FrameView frame;
    ASSERT_EQ(input.next(frame), FrameInput::Next::frame);
    ASSERT_GE(input.capacity(), kBlock);

    // With the first frame taken, shrink leaves exactly the 100 bytes of the begun frame as
    // capacity.
    input.shrink();
    EXPECT_EQ(input.capacity(), 100u);
    EXPECT_EQ(input.unread(), 100u);
    // Reading on grows it again; the begun frame comes out whole.
    feed(input, second.data() + 100, second.size() - 100, 7, kBlock);
    EXPECT_EQ(take_all(input), (std::vector<Taken>{{tcp::kMessage, "zem_svc", std::string(300, 'b')}}));

    // With nothing unread, shrink frees the buffer entirely, and the next read allocates it anew.
    input.shrink();
    EXPECT_EQ(input.capacity(), 0u);
    feed(input, first.data(), first.size(), first.size(), kBlock);
    EXPECT_EQ(take_all(input).size(), 1u);
}

} // namespace
