#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// The answering page's settings, cfg.ini section [KX]: Web (0 or 1), WebAddress (an IPv4 address,
// default 127.0.0.1: exposing the page is a deliberate choice), WebPort (default 8080), WebSecure
// (1: the session cookie is Secure and the page's Origin is https, for use behind a TLS proxy) and
// WebIdleMinutes (default 30).
struct WebSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;
    bool secure = false;
    int idleMinutes = 30;

    static constexpr int kMaxIdleMinutes = 24 * 60;
};

// Reads the keys from cfg.ini in folder (with its trailing '/'). A value that is not valid keeps
// its default, and problems gets the event-log line that says so. User-interface thread.
WebSettings ReadWebSettings(const std::string& folder, std::vector<std::string>& problems);

} // namespace kx
