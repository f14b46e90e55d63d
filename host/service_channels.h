// The plug-in's channel names that the host itself needs. The plug-in forms
// them from zem_ps_subject; the host sends the records it makes for the
// plug-in (a terminate for a requester that is gone) to the request channel.
#pragma once

#include <map>
#include <string>

namespace zem::host {

// "ZemBrQkService", or "ZemBrQkService_<S>" when zem_ps_subject S is set and
// not empty.
inline std::string request_channel(const std::map<std::string, std::string> &attributes) {
    const auto subject = attributes.find("zem_ps_subject");
    if (subject == attributes.end() || subject->second.empty()) return "ZemBrQkService";
    return "ZemBrQkService_" + subject->second;
}

// "ZemBrQkAckSvc", or "ZemBrQkAckSvc_<S>" likewise.
inline std::string ack_channel(const std::map<std::string, std::string> &attributes) {
    const auto subject = attributes.find("zem_ps_subject");
    if (subject == attributes.end() || subject->second.empty()) return "ZemBrQkAckSvc";
    return "ZemBrQkAckSvc_" + subject->second;
}

// "ZemQkBrAckSvc", or "ZemQkBrAckSvc_<S>" likewise: the channel of the
// service's answers, where the host's own refusals go too.
inline std::string reply_channel(const std::map<std::string, std::string> &attributes) {
    const auto subject = attributes.find("zem_ps_subject");
    if (subject == attributes.end() || subject->second.empty()) return "ZemQkBrAckSvc";
    return "ZemQkBrAckSvc_" + subject->second;
}

} // namespace zem::host
