/*
 * Reads the host's INI configuration into HostOptions. load_config_file parses the file with
 * Boost.PropertyTree, copies each [attributes] entry as it stands and hands each [host] entry to
 * apply_host_setting, which checks and stores one key. The first problem ends the load and comes
 * back as a message naming the file and, for settings, the key; an empty string means success.
 * Settings already applied before a failing one stay in options. apply_attribute_override sets one
 * attribute from NAME=VALUE text.
 */
#include "host_options.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <fstream>

namespace zem::host {

namespace {

// Gives messages such as "cfg.ini: [host] colour: unknown setting".
std::string setting_error(const std::string &path, std::string_view key, std::string_view why) {
    std::string text = path + ": [host] " + std::string(key) + ": ";
    text += why;
    return text;
}

std::string apply_host_setting(const std::string &path, const std::string &key,
                               const std::string &value, HostOptions &options) {
    // Each helper returns an empty string on success and leaves its target untouched on failure.
    auto boolean = [&](bool &target) -> std::string {
        if (!parse_bool(value, target))
            return setting_error(path, key, "expected yes or no, got \"" + value + "\"");
        return {};
    };
    // Every count key here passes a minimum of 1, so "tcp_queue_limit = 0" fails with "expected a
    // whole number of at least 1, got "0"".
    auto count = [&](std::size_t &target, unsigned long long minimum) -> std::string {
        unsigned long long n = 0;
        if (!parse_whole_number(value, n) || n < minimum)
            return setting_error(path, key,
                                 "expected a whole number of at least " + std::to_string(minimum) +
                                     ", got \"" + value + "\"");
        target = static_cast<std::size_t>(n);
        return {};
    };

    if (key == "plugin") {
        options.plugin = value;
    } else if (key == "transport") {
        if (value == "tcp") {
            options.transport = TransportKind::tcp;
        } else if (value == "nats") {
            options.transport = TransportKind::nats;
        } else {
            return setting_error(path, key, "expected tcp or nats, got \"" + value + "\"");
        }
    } else if (key == "secure") {
        return boolean(options.secure);
    } else if (key == "listen") {
        options.tcp.listen = value;
    } else if (key == "tcp_queue_limit") {
        return count(options.tcp.queue_limit, 1);
    } else if (key == "tcp_input_limit") {
        return count(options.tcp.input_limit, 1);
    } else if (key == "tcp_output_limit") {
        return count(options.tcp.output_limit, 1);
    } else if (key == "tcp_max_connections") {
        return count(options.tcp.max_connections, 1);
    } else if (key == "tcp_frame_timeout" || key == "tcp_idle_timeout") {
        // A year at most keeps every deadline within the clock's range.
        constexpr unsigned long long kMaxSeconds = 366ull * 24 * 3600;
        unsigned long long seconds = 0;
        // The upper bound is 366 × 24 × 3600 = 31622400 seconds; 3600 is kept as one hour,
        // 31622401 is refused.
        if (!parse_whole_number(value, seconds) || seconds < 1 || seconds > kMaxSeconds)
            return setting_error(path, key,
                                 "expected a whole number of seconds from 1 to " +
                                     std::to_string(kMaxSeconds) + ", got \"" + value + "\"");
        (key == "tcp_frame_timeout" ? options.tcp.frame_timeout : options.tcp.idle_timeout) =
            std::chrono::seconds(seconds);
    } else if (key == "secret_file") {
        options.tcp.secret_file = value;
    } else if (key == "trusted_network") {
        return boolean(options.tcp.trusted_network);
    } else if (key == "nats_url") {
        options.nats.url = value;
    } else if (key == "nats_user") {
        options.nats.user = value;
    } else if (key == "nats_password") {
        options.nats.password = value;
    } else if (key == "nats_password_file") {
        options.nats.password_file = value;
    } else if (key == "nats_token") {
        options.nats.token = value;
    } else if (key == "nats_token_file") {
        options.nats.token_file = value;
    } else if (key == "nats_nkey_file") {
        options.nats.nkey_file = value;
    } else if (key == "nats_creds_file") {
        options.nats.creds_file = value;
    } else if (key == "nats_tls") {
        return boolean(options.nats.tls);
    } else if (key == "nats_ca_file") {
        options.nats.ca_file = value;
    } else if (key == "nats_cert_file") {
        options.nats.cert_file = value;
    } else if (key == "nats_key_file") {
        options.nats.key_file = value;
    } else if (key == "nats_tls_skip_verify") {
        return boolean(options.nats.tls_skip_verify);
    } else {
        // Any key not listed above ends the load.
        return setting_error(path, key, "unknown setting");
    }
    return {};
}

} // namespace

// Only these eight spellings match, exactly as written: "Yes" or " yes" fails and leaves value
// unchanged.
bool parse_bool(std::string_view text, bool &value) {
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        value = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        value = false;
        return true;
    }
    return false;
}

bool parse_whole_number(std::string_view text, unsigned long long &value) {
    if (text.empty()) return false;
    // The digit check refuses empty text, signs and spaces up front.
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value beyond unsigned long long, such as 18446744073709551616, as out
    // of range, so it fails.
    return ec == std::errc() && end == text.data() + text.size();
}

std::string load_config_file(const std::string &path, HostOptions &options) {
    std::ifstream in(path);
    if (!in) return path + ": cannot open the configuration file";
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(in, tree);
    } catch (const boost::property_tree::ini_parser_error &e) {
        // Parse errors carry the line, as in "cfg.ini:12: ...".
        return path + ":" + std::to_string(e.line()) + ": " + e.message();
    }
    for (const auto &[section, entries] : tree) {
        // The parser drops empty sections, so a childless entry at the top
        // level is a key written before the first section.
        if (entries.empty())
            return path + ": setting " + section + " lies outside [attributes] and [host]";
        if (section == "attributes") {
            // Names and values are stored unchecked; assignment replaces any value already held
            // under the name.
            for (const auto &[key, value] : entries) options.attributes[key] = value.data();
        } else if (section == "host") {
            for (const auto &[key, value] : entries) {
                // Stops at the first bad key.
                std::string error = apply_host_setting(path, key, value.data(), options);
                if (!error.empty()) return error;
            }
        } else {
            return path + ": unknown section [" + section + "] (expected [attributes] and [host])";
        }
    }
    return {};
}

std::string apply_attribute_override(std::string_view assignment, HostOptions &options) {
    const auto eq = assignment.find('=');
    // The name must be non-empty; the value may be empty or contain further '=', so "a=b=c" sets a
    // to "b=c".
    if (eq == std::string_view::npos || eq == 0)
        return "--attr expects NAME=VALUE, got \"" + std::string(assignment) + "\"";
    options.attributes[std::string(assignment.substr(0, eq))] =
        std::string(assignment.substr(eq + 1));
    return {};
}

} // namespace zem::host
