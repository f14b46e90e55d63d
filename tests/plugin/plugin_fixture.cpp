/*
 * Stands up the service under test against a fake host and drives it through encoded messages.
 * SetUp makes a scratch netdir and asks configure_zem_svc for a descriptor; start_service runs
 * init then start, and TearDown undoes them in reverse, guided by the started and initialised
 * flags. Requests are encoded into records and delivered on the requests or acks channel; what the
 * service sends is recorded by the host per channel, read back with messages, or with take, which
 * also clears it. The zem_buffer_size attribute fixes the data block size, read again on each
 * encode and decode, so both sides agree.
 */
#include "plugin_fixture.h"

#include "frame/service_factory.h"
#include "service/zem_svc.h"
#include "tabul.h"

namespace zem::test {

void PluginTest::SetUp()
{
    root = scratch.path();
    netdir = root / "net";
    fs::create_directories(netdir);
    host.set_attrib("netdir_path", netdir.string());
    host.set_attrib("qk_dat_dir", ZEM_CONF_DIR);
    // The descriptor comes from the host's handle and API, so every attribute set on host before
    // init is what the service reads.
    descriptor = configure_zem_svc(host.handle(), host.api());
}

void PluginTest::TearDown()
{
    // Stop comes before term, and each runs only if its flag is set, so a failed start or init is
    // not undone twice.
    stop_service();
    if (initialised) descriptor->term();
    initialised = false;
}

void PluginTest::start_service()
{
    // A failing ASSERT returns from here at once, leaving the flag false, so TearDown will not
    // term a service whose init failed.
    ASSERT_EQ(descriptor->init(), 0);
    initialised = true;
    ASSERT_EQ(descriptor->start(), 0);
    started = true;
}

void PluginTest::stop_service()
{
    if (started) descriptor->stop();
    started = false;
}

int PluginTest::buffer_size() const
{
    auto value = host.attrib("zem_buffer_size");
    // 7168 applies only when the attribute is absent; a value that is not a number gives 0.
    return value ? std::atoi(value->c_str()) : 7168;
}

Bytes PluginTest::encode(const Request &request) const
{
    const int B = buffer_size();
    std::vector<char> chunk;
    zem_request_data record{};
    record.request_id = request.request_id;
    record.action = request.action;
    record.flags = request.flags;
    // The record borrows the strings of `request`, so they must stay alive until zem_encode_record
    // returns.
    record.source = const_cast<char *>(request.source.c_str());
    record.destination = const_cast<char *>(request.destination.c_str());
    record.net_dir = const_cast<char *>(request.net_dir.c_str());
    record.offset = request.offset;
    record.final = request.final;
    record.total_size = request.total_size;
    // A set length is sent as is, even when it differs from the data's size; otherwise the data
    // size is used.
    record.length = request.length.value_or(static_cast<int32_t>(request.data.size()));
    if (!request.data.empty()) {
        // Data always travels as a full block of B bytes padded with zeros; data longer than B is
        // cut to B.
        chunk.assign(static_cast<size_t>(B), '\0');
        std::copy_n(request.data.begin(), std::min(request.data.size(), chunk.size()), chunk.begin());
        record.data = chunk.data();
    }
    // The output buffer allows for every string, one block and 128 bytes more; it is then cut to
    // the encoded length, or to empty when encoding fails.
    Bytes out(request.source.size() + request.destination.size() + request.net_dir.size() +
              static_cast<size_t>(B) + 128);
    const int length = zem_encode_record(&record, reinterpret_cast<char *>(out.data()),
                                         static_cast<int>(out.size()), B);
    EXPECT_GT(length, 0);
    out.resize(static_cast<size_t>(std::max(length, 0)));
    return out;
}

std::optional<int> PluginTest::send_request(const Request &request)
{
    return host.deliver(kRequests, encode(request));
}

std::optional<int> PluginTest::send_ack(int32_t request_id, int32_t action, int32_t final)
{
    Request ack;
    ack.request_id = request_id;
    ack.action = action;
    ack.final = final;
    return host.deliver(kAcks, encode(ack));
}

static Message decode_message(const Bytes &bytes, int B)
{
    zem_request_data record{};
    Message message;
    message.wire_size = bytes.size();
    // On a decode failure the Message carries only wire_size and all other fields keep their
    // defaults.
    if (zem_decode_record(bytes.data(), static_cast<int>(bytes.size()), &record, B) != 0) {
        ADD_FAILURE() << "the service sent a message that does not decode";
        return message;
    }
    message.request_id = record.request_id;
    message.action = record.action;
    message.flags = record.flags;
    message.offset = record.offset;
    message.length = record.length;
    message.final = record.final;
    message.total_size = record.total_size;
    message.source = record.source ? record.source : "";
    message.destination = record.destination ? record.destination : "";
    message.net_dir = record.net_dir ? record.net_dir : "";
    if (record.data && record.length > 0)
        message.data.assign(record.data, record.data + std::min(record.length, B));
    // Strings and data were copied into the Message first, so releasing the record here leaves the
    // Message whole.
    zem_release_decoded(&record);
    return message;
}

std::vector<Message> PluginTest::messages(const std::string &channel) const
{
    std::vector<Message> out;
    for (const Bytes &bytes : host.sent(channel)) out.push_back(decode_message(bytes, buffer_size()));
    return out;
}

std::vector<Message> PluginTest::take(const std::string &channel)
{
    std::vector<Message> out = messages(channel);
    // Forget everything sent so far: tests take one channel at a time.
    host.clear_sent();
    return out;
}

Request PluginTest::request_for(int32_t id, int32_t action, const std::string &remote, int32_t flags)
{
    Request request;
    request.request_id = id;
    request.action = action;
    request.flags = flags;
    request.source = request.destination = remote;
    return request;
}

Request PluginTest::next_store_chunk(int32_t id, const std::string &remote, const std::string &content,
                                     size_t *position, int32_t flags) const
{
    Request chunk = request_for(id, ZEM_STORE, remote, flags);
    // Takes at most one block from the current position. With B 512, 1200 bytes go as 512, 512 and
    // 176, with final 0, 0, 1; empty content gives one chunk with no data and final 1.
    const size_t n = std::min(static_cast<size_t>(buffer_size()), content.size() - *position);
    chunk.data.assign(content.begin() + static_cast<long>(*position), content.begin() + static_cast<long>(*position + n));
    *position += n;
    chunk.final = *position >= content.size() ? 1 : 0;
    return chunk;
}

void PluginTest::store_file(int32_t id, const std::string &remote, const std::string &content, int32_t flags)
{
    size_t position = 0;
    do {
        const Request chunk = next_store_chunk(id, remote, content, &position, flags);
        send_request(chunk);
        const auto replies = take(kReplies);
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].action, ZEM_ACK);
        // Each chunk must be acked on its own, and only the last one as final.
        ASSERT_EQ(replies[0].final, chunk.final);
    } while (position < content.size());
}

std::string PluginTest::retrieve_file(int32_t id, const std::string &remote, int32_t flags, int32_t offset)
{
    Request request;
    request.request_id = id;
    request.action = ZEM_RETRIEVE;
    request.flags = flags;
    request.source = remote;
    request.offset = offset;
    send_request(request);
    std::string content;
    // The round cap keeps a service that keeps sending from looping forever.
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        const auto chunks = take(kData);
        if (chunks.empty()) break;
        bool final = false;
        for (const Message &chunk : chunks) {
            content.append(chunk.data.begin(), chunk.data.end());
            final = final || chunk.final;
            // Every chunk but the last is acked, and the next round collects what arrives after
            // the acks.
            if (!chunk.final) send_ack(id);
        }
        // Stops at the final chunk, or earlier when a round brings no data.
        if (final) break;
    }
    return content;
}

size_t PluginTest::table_size()
{
    size_t count = 0;
    // Reads the table through host.post; the count stays 0 when there is no service instance or it
    // has no table.
    host.post([&count] {
        if (CZemSvc *service = zem_service_instance(); service && service->table)
            count = ht_count(service->table->handle);
    });
    return count;
}

} // namespace zem::test
