#include "net/proxy_settings.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "core/ascii.h"

namespace norl {
namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

Result<std::optional<ProxyChoice>> proxy_from(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string url = value->find("://") == std::string::npos ? "http://" + *value : *value;
    auto parsed = parse_url(url);
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool known = parsed && std::find(std::begin(kSchemes), std::end(kSchemes), parsed->scheme) != std::end(kSchemes);
    if (!known || parsed->host.empty()) return fail("unusable proxy setting");
    return ProxyChoice{url, parsed->host, parsed->port.value_or(parsed->scheme == "https" ? 443 : 80)};
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or none.
std::optional<std::array<unsigned char, 16>> ip_bytes(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::array<unsigned char, 16> bytes{};
    if (auto v4 = boost::urls::grammar::parse(text, boost::urls::ipv4_address_rule)) {
        auto four = v4->to_bytes();
        bytes[10] = bytes[11] = 0xff;
        std::copy(four.begin(), four.end(), bytes.begin() + 12);
        return bytes;
    }
    if (auto v6 = boost::urls::grammar::parse(text, boost::urls::ipv6_address_rule)) {
        auto sixteen = v6->to_bytes();
        std::copy(sixteen.begin(), sixteen.end(), bytes.begin());
        return bytes;
    }
    return std::nullopt;
}

// "10.0.0.0/8", "::1/128" or a plain address against an IP host.
bool ip_entry_matches(std::string_view entry, const std::array<unsigned char, 16>& host) {
    std::size_t slash = entry.find('/');
    auto address = ip_bytes(entry.substr(0, slash));
    if (!address) return false;
    int prefix = 128;
    if (slash != std::string_view::npos) {
        std::string bits(entry.substr(slash + 1));
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
        prefix = std::stoi(bits);
        bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
        if (v4) prefix += 96;
        if (prefix > 128) return false;
    }
    for (int bit = 0; bit < prefix; ++bit) {
        unsigned mask = 0x80u >> (bit % 8);
        if (((*address)[bit / 8] & mask) != (host[bit / 8] & mask)) return false;
    }
    return true;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        entry = ascii_lower(entry);
        if (!entry.empty()) entries.push_back(entry);
        start = end + 1;
    }
    return entries;
}

}  // namespace

Result<ProxySettings> ProxySettings::from_environment() {
    ProxySettings settings;
    auto http = env_value("http_proxy");
    if (!http && !env_value("REQUEST_METHOD")) http = env_value("HTTP_PROXY");
    auto https = env_value("https_proxy");
    if (!https) https = env_value("HTTPS_PROXY");
    auto all = env_value("all_proxy");
    if (!all) all = env_value("ALL_PROXY");
    auto no_proxy = env_value("no_proxy");
    if (!no_proxy) no_proxy = env_value("NO_PROXY");
    settings.http_ = TRY(proxy_from(http));
    settings.https_ = TRY(proxy_from(https));
    settings.all_ = TRY(proxy_from(all));
    if (no_proxy) settings.no_proxy_ = split_list(*no_proxy);
    return settings;
}

bool ProxySettings::bypassed(const std::string& host) const {
    auto host_ip = ip_bytes(host);
    for (const std::string& entry : no_proxy_) {
        if (entry == "*") return true;
        if (host_ip) {
            if (ip_entry_matches(entry, *host_ip)) return true;
            continue;
        }
        std::string_view domain(entry);
        if (domain.front() == '.') domain.remove_prefix(1);
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<ProxyChoice> ProxySettings::proxy_for(const UrlInfo& url) const {
    if (url.host.empty() || bypassed(url.host)) return std::nullopt;
    const auto& specific = url.scheme == "https" ? https_ : url.scheme == "http" ? http_ : std::nullopt;
    return specific ? specific : all_;
}

}  // namespace norl
