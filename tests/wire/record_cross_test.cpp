// Our codec against the one rpcgen generates from zem_record.x: the same
// records give the same bytes, and each side decodes what the other wrote.
#include "wire_test_support.h"

#include "zem_record.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// One record's fields. A nullopt string is a null pointer on our side, and buffer_size is the
// chunk size B that both the encoder and decoder are given.
struct Sample {
    const char *name;
    int32_t request_id;
    int32_t action;
    int32_t flags;
    std::optional<std::string> source, destination, net_dir; // nullopt: null
    int32_t offset;
    int32_t length;
    int32_t final;
    uint64_t total_size;
    int buffer_size;
    bool has_data;
};

// The samples cover extreme and negative integers, an all-ones total_size, a UTF-8 source, B of 1
// and 7, and strings of 1 to 3 characters, so each XDR padding length appears.
const Sample kSamples[] = {
    {"reply", 42, ZEM_ACK, 0, {}, {}, {}, 0, 0, 1, 0, 7168, false},
    {"failure_code", -7, -51977, ZEM_FLAG_DIRECTORY, {}, {}, {}, 0, 0, 1, 0, 7168, false},
    {"store_chunk", 1, ZEM_STORE, ZEM_FLAG_LOCAL_PATH, "/home/a/in.bin", "/tmp/out.bin", "", 4096,
     5, 0, 0, 7168, true},
    {"first_retrieve_chunk", INT32_MAX, ZEM_RETRIEVE, ZEM_FLAG_GZL | ZEM_FLAG_QUIET, "x.gzl", {},
     "/srv/net", INT32_MIN, 7, 1, 0x123456789abcdefull, 7, true},
    {"disk_usage", 3, ZEM_DISK_USAGE, 0x7fff0000, "d\xc3\xa9j\xc3\xa0", "", {}, 0, 0, 0,
     0xffffffffffffffffull, 64, false},
    {"odd_chunk", 9, ZEM_RETRIEVE, 0, "a", "bb", "ccc", 1, 1, 0, 1, 1, true},
};

std::vector<char> pattern(int size) {
    std::vector<char> bytes(static_cast<size_t>(size));
    // i * 31 + 5 cut to a char gives bytes that differ from each other and from zero, so shifted
    // or missing data shows up in memcmp.
    for (int i = 0; i < size; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(i * 31 + 5);
    return bytes;
}

char *text_or_null(const std::optional<std::string> &text) {
    return text ? const_cast<char *>(text->c_str()) : nullptr;
}

zem_request_data ours(const Sample &s, std::vector<char> &data) {
    zem_request_data record{};
    record.request_id = s.request_id;
    record.action = s.action;
    record.flags = s.flags;
    record.source = text_or_null(s.source);
    record.destination = text_or_null(s.destination);
    record.net_dir = text_or_null(s.net_dir);
    record.offset = s.offset;
    record.length = s.length;
    record.final = s.final;
    record.total_size = s.total_size;
    // With has_data false the data pointer is null, and the encoding then carries no data.
    record.data = s.has_data ? data.data() : nullptr;
    return record;
}

// rpcgen's record for the same message: "" for null strings, count B.
zem_record theirs(const Sample &s, std::vector<char> &data) {
    static char empty[] = "";
    auto text = [](const std::optional<std::string> &t) {
        return t ? const_cast<char *>(t->c_str()) : empty;
    };
    zem_record record{};
    record.request_id = s.request_id;
    record.action = s.action;
    record.flags = s.flags;
    record.source = text(s.source);
    record.destination = text(s.destination);
    record.net_dir = text(s.net_dir);
    record.offset = s.offset;
    record.length = s.length;
    record.final = s.final;
    // total_size is split into halves: for example, 0x123456789abcdef gives a high half of
    // 0x01234567 and a low half of 0x89abcdef.
    record.total_size_low = static_cast<u_int>(s.total_size);
    record.total_size_high = static_cast<u_int>(s.total_size >> 32);
    // The count is the full B whenever there is data, the same as our encoder sends, whatever
    // `length` says.
    record.data.data_len = s.has_data ? static_cast<u_int>(s.buffer_size) : 0;
    record.data.data_val = s.has_data ? data.data() : nullptr;
    return record;
}

// Decoded null strings come back as "", hence value_or(""). Data is compared over the whole chunk
// of B bytes.
void expect_matches(const zem_request_data &got, const Sample &s, const std::vector<char> &data) {
    EXPECT_EQ(got.request_id, s.request_id);
    EXPECT_EQ(got.action, s.action);
    EXPECT_EQ(got.flags, s.flags);
    EXPECT_STREQ(got.source, s.source.value_or("").c_str());
    EXPECT_STREQ(got.destination, s.destination.value_or("").c_str());
    EXPECT_STREQ(got.net_dir, s.net_dir.value_or("").c_str());
    EXPECT_EQ(got.offset, s.offset);
    EXPECT_EQ(got.length, s.length);
    EXPECT_EQ(got.final, s.final);
    EXPECT_EQ(got.total_size, s.total_size);
    if (s.has_data) {
        ASSERT_NE(got.data, nullptr);
        EXPECT_EQ(std::memcmp(got.data, data.data(), data.size()), 0);
    } else {
        EXPECT_EQ(got.data, nullptr);
    }
}

// Lets gtest print a failing parameter as its name instead of its raw bytes.
void PrintTo(const Sample &sample, std::ostream *out) { *out << sample.name; }

class RecordCross : public testing::TestWithParam<Sample> {};

TEST_P(RecordCross, BothCodecsWriteTheSameBytes) {
    const Sample &s = GetParam();
    std::vector<char> data = pattern(s.buffer_size);
    zem_request_data mine = ours(s, data);
    std::vector<uint8_t> our_bytes = encode(mine, s.buffer_size);
    ASSERT_FALSE(our_bytes.empty());

    zem_record reference = theirs(s, data);
    // The 64 spare bytes let a longer reference encoding show up at the position check instead of
    // failing for lack of room.
    std::vector<char> their_bytes(our_bytes.size() + 64);
    XDR xdrs;
    xdrmem_create(&xdrs, their_bytes.data(), static_cast<u_int>(their_bytes.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_zem_record(&xdrs, &reference));
    ASSERT_EQ(XDR_GETPOS(&xdrs), our_bytes.size());
    EXPECT_EQ(std::memcmp(their_bytes.data(), our_bytes.data(), our_bytes.size()), 0);
    XDR_DESTROY(&xdrs);
}

TEST_P(RecordCross, ReferenceDecodesOurs) {
    const Sample &s = GetParam();
    std::vector<char> data = pattern(s.buffer_size);
    zem_request_data mine = ours(s, data);
    std::vector<uint8_t> bytes = encode(mine, s.buffer_size);
    ASSERT_FALSE(bytes.empty());

    // got starts zeroed so that the XDR decoder allocates its strings and data; xdr_free releases
    // them at the end.
    zem_record got{};
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes.data()), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    ASSERT_TRUE(xdr_zem_record(&xdrs, &got));
    EXPECT_EQ(XDR_GETPOS(&xdrs), bytes.size());
    XDR_DESTROY(&xdrs);

    EXPECT_EQ(got.request_id, s.request_id);
    EXPECT_EQ(got.action, s.action);
    EXPECT_EQ(got.flags, s.flags);
    EXPECT_STREQ(got.source, s.source.value_or("").c_str());
    EXPECT_STREQ(got.destination, s.destination.value_or("").c_str());
    EXPECT_STREQ(got.net_dir, s.net_dir.value_or("").c_str());
    EXPECT_EQ(got.offset, s.offset);
    EXPECT_EQ(got.length, s.length);
    EXPECT_EQ(got.final, s.final);
    // The two decoded halves are joined back into one 64-bit value before comparing.
    EXPECT_EQ((uint64_t{got.total_size_high} << 32) | got.total_size_low, s.total_size);
    ASSERT_EQ(got.data.data_len, s.has_data ? static_cast<u_int>(s.buffer_size) : 0u);
    if (s.has_data) {
        EXPECT_EQ(std::memcmp(got.data.data_val, data.data(), data.size()), 0);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_zem_record), &got);
}

TEST_P(RecordCross, WeDecodeTheReferences) {
    const Sample &s = GetParam();
    std::vector<char> data = pattern(s.buffer_size);
    zem_record reference = theirs(s, data);
    // zem_encoded_size_bound takes -1 for a null string. The reference writes "" for those, which
    // the bound is expected to cover.
    std::vector<char> bytes(zem_encoded_size_bound(
        s.source ? static_cast<int>(s.source->size()) : -1,
        s.destination ? static_cast<int>(s.destination->size()) : -1,
        s.net_dir ? static_cast<int>(s.net_dir->size()) : -1, s.buffer_size));
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_zem_record(&xdrs, &reference));
    int length = static_cast<int>(XDR_GETPOS(&xdrs));
    XDR_DESTROY(&xdrs);

    Decoded decoded(bytes.data(), length, s.buffer_size);
    ASSERT_TRUE(decoded.ok());
    expect_matches(decoded.record, s, data);
}

TEST_P(RecordCross, InPlaceDecodeLeavesTheDataInTheMessage) {
    const Sample &s = GetParam();
    std::vector<char> data = pattern(s.buffer_size);
    const std::vector<uint8_t> bytes = encode(ours(s, data), s.buffer_size);
    ASSERT_FALSE(bytes.empty());
    // B rounded up to a multiple of 4: for example, 7 gives 8 and 4096 stays 4096.
    const size_t padded = (static_cast<size_t>(s.buffer_size) + 3) & ~size_t{3};
    // At an odd address too: a frame's payload need not be aligned.
    for (size_t shift : {0, 1, 3}) {
        SCOPED_TRACE(shift);
        std::vector<char> storage(shift + bytes.size());
        std::memcpy(storage.data() + shift, bytes.data(), bytes.size());
        const char *message = storage.data() + shift;
        zem_request_data record{};
        int count = -1;
        ASSERT_EQ(zem_decode_record_in_place(message, static_cast<int>(bytes.size()), &record,
                                             s.buffer_size, &count),
                  0);
        expect_matches(record, s, data);
        EXPECT_EQ(count, s.has_data ? s.buffer_size : 0);
        if (s.has_data) {
            // The decoded data points straight into the message, at the last `padded` bytes, so
            // the data chunk and its padding end the record.
            EXPECT_EQ(record.data, message + bytes.size() - padded);
        }
        zem_release_in_place(&record);
        // After release the record holds no pointers.
        EXPECT_TRUE(holds_nothing(record));
    }
}

TEST_P(RecordCross, InPlaceDecodeRefusesEveryTruncation) {
    const Sample &s = GetParam();
    std::vector<char> data = pattern(s.buffer_size);
    const std::vector<uint8_t> bytes = encode(ours(s, data), s.buffer_size);
    // Every prefix shorter than the whole record is refused with -1. The record is left empty and
    // the count is set to 0.
    for (size_t length = 0; length < bytes.size(); ++length) {
        zem_request_data record{};
        int count = -1;
        EXPECT_EQ(zem_decode_record_in_place(bytes.data(), static_cast<int>(length), &record,
                                             s.buffer_size, &count),
                  -1)
            << length;
        EXPECT_TRUE(holds_nothing(record));
        EXPECT_EQ(count, 0);
    }
    if (s.has_data && s.buffer_size > 1) {
        // A count above the receiver's B.
        zem_request_data record{};
        // Decoding with B − 1 is refused, because the count on the wire is larger than the
        // receiver's chunk size.
        EXPECT_EQ(zem_decode_record_in_place(bytes.data(), static_cast<int>(bytes.size()), &record,
                                             s.buffer_size - 1, nullptr),
                  -1);
        EXPECT_TRUE(holds_nothing(record));
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, RecordCross, testing::ValuesIn(kSamples),
                         [](const testing::TestParamInfo<Sample> &sample) {
                             // Test names come from each sample's name.
                             return std::string(sample.param.name);
                         });

TEST(RecordHead, HeadDataAndPaddingMakeTheWholeRecord) {
    for (const Sample &s : kSamples) {
        if (!s.has_data)
            continue;
        SCOPED_TRACE(s.name);
        std::vector<char> data = pattern(s.buffer_size);
        const zem_request_data record = ours(s, data);
        const std::vector<uint8_t> whole = encode(record, s.buffer_size);
        ASSERT_FALSE(whole.empty());

        // 0x55 fills the buffer, so any byte that the head, data and padding fail to write shows
        // up in the memcmp.
        std::vector<char> built(whole.size() + 8, '\x55');
        const int head = zem_encode_data_head(&record, built.data(), static_cast<int>(built.size()),
                                              s.buffer_size);
        ASSERT_GT(head, 0);
        std::memcpy(built.data() + head, data.data(), data.size());
        // The padding brings B up to a multiple of 4; with B of 7 it must be 1 for the sizes to
        // match the whole record.
        const int padding = zem_data_padding(s.buffer_size);
        std::memset(built.data() + head + s.buffer_size, 0, static_cast<size_t>(padding));
        ASSERT_EQ(static_cast<size_t>(head + s.buffer_size + padding), whole.size());
        EXPECT_EQ(std::memcmp(built.data(), whole.data(), whole.size()), 0);
        // Too small a buffer for the head fails.
        EXPECT_EQ(zem_encode_data_head(&record, built.data(), head - 1, s.buffer_size), -1);
        // The size is known before encoding, so that a head can be put to
        // end where the data already lies.
        EXPECT_EQ(zem_data_head_size(&record), head);
    }
}

TEST(RecordHead, HeadSizeCountsEachStringPadded) {
    // The null, empty and short strings give each padding length, including a null net_dir encoded
    // like "".
    for (const char *net_dir : {static_cast<const char *>(nullptr), "", "a", "abcd", "digest=xxh3:0123456789"}) {
        zem_request_data record{};
        record.source = const_cast<char *>("src");
        record.net_dir = const_cast<char *>(net_dir);
        std::vector<char> buffer(256);
        const int head = zem_encode_data_head(&record, buffer.data(), static_cast<int>(buffer.size()), 16);
        EXPECT_EQ(zem_data_head_size(&record), head) << (net_dir ? net_dir : "(null)");
    }
    // With no record the size is -1.
    EXPECT_EQ(zem_data_head_size(nullptr), -1);
}

TEST(RecordCrossChunk, SmallerChunkOfAnotherSenderDecodes) {
    // A sender with a smaller zem_buffer_size: the count is its own chunk.
    std::vector<char> data = pattern(5);
    zem_record reference{};
    static char empty[] = "";
    reference.source = reference.destination = reference.net_dir = empty;
    reference.length = 5;
    reference.data.data_len = 5;
    reference.data.data_val = data.data();
    // 64 bytes are enough for three empty strings, the fixed fields and 5 bytes of data with their
    // padding.
    char bytes[64];
    XDR xdrs;
    xdrmem_create(&xdrs, bytes, sizeof bytes, XDR_ENCODE);
    ASSERT_TRUE(xdr_zem_record(&xdrs, &reference));
    int length = static_cast<int>(XDR_GETPOS(&xdrs));
    XDR_DESTROY(&xdrs);

    // The receiver's B of 7168 is far above the count of 5, and the record still decodes, with its
    // data taken at the sender's own size.
    Decoded decoded(bytes, length, 7168);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.record.length, 5);
    EXPECT_EQ(std::memcmp(decoded.record.data, data.data(), 5), 0);
}

} // namespace
