// What a zem-host announces of its service over NATS, as HELLO does on the
// TCP transport (tcp_frame.h).
//
// The host answers every request on the hello subject, "ZemHello" or
// "ZemHello_<S>" when it serves with zem_ps_subject S, with the same
// "key=value\n" lines as the payload of HELLO without the authentication:
// version=1, buffer_size=N (the service's chunk size) and window=N (its
// retrieve window). Read them with zem::tcp::hello_value. A requester asks
// once after connecting, so that its chunk size is the host's; a server that
// says no one subscribes to the subject means no host serves it.
#pragma once

#include <string>
#include <string_view>

namespace zem::nats {

inline constexpr std::string_view kHelloSubject = "ZemHello";

// The hello subject of a host with zem_ps_subject `subject` (empty: none).
inline std::string hello_subject(std::string_view subject) {
    std::string name(kHelloSubject);
    if (!subject.empty()) name.append("_").append(subject);
    return name;
}

} // namespace zem::nats
