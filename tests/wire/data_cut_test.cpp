// Data records cut down to their length: the cut record decodes to the same
// fields and data, and anything that is not a well-formed record with data
// past its length is left whole.
#include "wire_test_support.h"

#include "wire/data_cut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

// The chunk size B of every record made here: the encoded record carries a full kChunk of data,
// whatever its length field says.
constexpr int kChunk = 64;

// A data record of chunk size kChunk carrying `length` bytes of 'x'.
std::vector<uint8_t> data_record(int length, const char *source = "src/a.bin") {
    // The chunk is zero-filled, and only its first `length` bytes are 'x'.
    char data[kChunk] = {};
    std::memset(data, 'x', static_cast<size_t>(length));
    zem_request_data record{};
    record.request_id = 7;
    record.action = ZEM_RETRIEVE;
    record.source = const_cast<char *>(source);
    record.destination = const_cast<char *>("dst");
    record.length = length;
    record.final = 1;
    // The total size needs both 32-bit halves, 1 and 5, so a mix-up of the two would be caught.
    record.total_size = 0x100000005ULL;
    record.data = data;
    std::vector<uint8_t> out(1024);
    const int size =
        zem_encode_record(&record, reinterpret_cast<char *>(out.data()), static_cast<int>(out.size()), kChunk);
    // A failed encode gives an empty vector, which the tests reject with ASSERT_FALSE.
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return out;
}

TEST(DataCut, ACutRecordDecodesToTheSameFieldsAndData) {
    // Data lengths 0, 1, 5, 8 and 63 and source lengths 0, 3, 4 and 9 give different amounts of
    // XDR padding for both the data and the string.
    for (const int length : {0, 1, 5, 8, kChunk - 1}) {
        SCOPED_TRACE(length);
        for (const char *source : {"", "abc", "abcd", "src/a.bin"}) {
            const auto whole = data_record(length, source);
            ASSERT_FALSE(whole.empty());
            const auto cut = zem::wire::data_cut(whole.data(), whole.size());
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->count, static_cast<uint32_t>(length));
            // The cut keeps the data length rounded up to 4 in place of the whole chunk. For
            // example, length 5 keeps 8 bytes, so the cut record is 64 − 8 = 56 bytes shorter.
            EXPECT_EQ(cut->size, whole.size() - kChunk + ((length + 3) & ~3));
            // Only the first cut->size bytes are copied, and apply_data_cut is applied to that
            // shorter buffer before decoding.
            std::vector<uint8_t> copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut->size));
            zem::wire::apply_data_cut(*cut, copy.data());

            zem_request_data record{};
            int count = -1;
            ASSERT_EQ(
                zem_decode_record_in_place(copy.data(), static_cast<int>(copy.size()), &record, kChunk, &count), 0);
            EXPECT_EQ(count, length);
            EXPECT_EQ(record.request_id, 7);
            EXPECT_STREQ(record.source, source);
            EXPECT_STREQ(record.destination, "dst");
            EXPECT_EQ(record.length, length);
            EXPECT_EQ(record.final, 1);
            EXPECT_EQ(record.total_size, 0x100000005ULL);
            if (length > 0) {
                EXPECT_EQ(std::string(record.data, static_cast<size_t>(length)),
                          std::string(static_cast<size_t>(length), 'x'));
            }
            zem_release_in_place(&record);
        }
    }
}

TEST(DataCut, LeavesWholeWhatItCannotCut) {
    const auto whole = data_record(5);
    // Returns a copy of the record with the 32-bit big-endian `value` written at byte `at`.
    auto with = [&](size_t at, uint32_t value) {
        auto copy = whole;
        for (size_t i = 0; i < 4; ++i) copy.at(at + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
        return copy;
    };
    // Fields: 12 bytes, "src/a.bin" (4 + 12), "dst" (4 + 4), "" (4), then
    // offset, length, final, total_size, and the data count.
    const size_t length_at = 12 + 16 + 8 + 4 + 4;
    const size_t count_at = length_at + 16;
    // The low byte of the data count is 64, which shows that the offsets worked out above are
    // right.
    ASSERT_EQ(whole[count_at + 3], kChunk);
    auto extra_byte = whole;
    extra_byte.push_back(0);
    const struct {
        const char *what;
        std::vector<uint8_t> record;
    } cases[] = {
        {"a full chunk", data_record(kChunk)},
        {"a reply without data", Message().head().counted("a").counted("").counted("").numbers().u32(0).bytes()},
        {"one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
        {"one byte more", extra_byte},
        {"cut inside the fields", std::vector<uint8_t>(whole.begin(), whole.begin() + 20)},
        {"a negative length", with(length_at, 0xffffffffu)},
        {"a length beyond the data", with(length_at, kChunk + 1)},
        {"a string longer than the record", with(12, 0x7fffffff)},
        {"a data count beyond the record", with(count_at, 0xfffffffcu)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each record either has no data past its length, is not exactly one well-formed record,
        // or has a field that doesn't fit; in all of these data_cut gives nothing.
        EXPECT_FALSE(zem::wire::data_cut(c.record.data(), c.record.size()));
    }
    EXPECT_FALSE(zem::wire::data_cut(nullptr, 0));
}

} // namespace
