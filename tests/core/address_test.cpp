// The address reader on hostile addresses, with libcurl's URL API as the
// second reader: what we hand on must name, for libcurl, the host we checked.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>

#include "core/address.hpp"
#include "tests/core/address_table.hpp"

namespace address = tessal::core::address;

namespace {

struct CurlReading {
    bool ok = false;
    std::string scheme, host, port, user, password;
};

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
}

CurlReading curl_reads(const std::string& href) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    CurlReading r;
    if (curl_url_set(u.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) return r;
    r.ok = true;
    r.scheme = part(u.get(), CURLUPART_SCHEME);
    r.host = part(u.get(), CURLUPART_HOST);
    r.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    r.user = part(u.get(), CURLUPART_USER);
    r.password = part(u.get(), CURLUPART_PASSWORD);
    return r;
}

TEST(AddressReader, HostileAddressesAndLibcurlAgree) {
    for (const auto& c : tessal::tests::hostile_addresses()) {
        const auto url = address::parse(c.input);
        ASSERT_EQ(url.has_value(), !c.href.empty()) << c.input;
        if (!url) continue;
        EXPECT_EQ(url->href(), c.href) << c.input;
        // The href read again is the same address.
        const auto again = address::parse(url->href());
        ASSERT_TRUE(again.has_value()) << c.href;
        EXPECT_EQ(again->href(), url->href());

        // This libcurl speaks no WebSocket.
        if (url->scheme != "http" && url->scheme != "https") continue;
        const CurlReading curl = curl_reads(url->request_address());
        ASSERT_TRUE(curl.ok) << c.href;
        EXPECT_EQ(curl.scheme, url->scheme) << c.href;
        EXPECT_EQ(curl.host, url->host) << c.href;
        EXPECT_EQ(curl.port, std::to_string(url->effective_port())) << c.href;
        EXPECT_EQ(curl.user, url->username) << c.href;
        EXPECT_EQ(curl.password, url->password) << c.href;
    }
}

TEST(AddressReader, SaysWhyItRefuses) {
    struct Case {
        std::string input;
        address::Refusal refusal;
    } cases[] = {
        {"", address::Refusal::scheme},
        {"good.example", address::Refusal::scheme},
        {"ftp://good.example/", address::Refusal::scheme},
        {std::string("http://a\0b/", 11), address::Refusal::character},
        {"https://", address::Refusal::missing_host},
        {"https://user:pw@/x", address::Refusal::missing_host},
        {"https://:8069", address::Refusal::missing_host},
        {"https://a b/", address::Refusal::character},
        {"https://[::1/", address::Refusal::host},
        {"https://good.example:80x/", address::Refusal::port},
    };
    for (const auto& c : cases) EXPECT_EQ(address::read(c.input).refusal, c.refusal) << c.input;

    const auto r = address::read("HTTPS://User@Shop.Example:08069/x");
    EXPECT_EQ(r.written_host, "Shop.Example");
    EXPECT_EQ(r.written_port, "08069");
    ASSERT_TRUE(r.url);
    EXPECT_EQ(r.url->origin(), "https://shop.example:8069");
    EXPECT_TRUE(r.url->same_origin(*address::parse("https://shop.example:8069/other")));
    EXPECT_FALSE(r.url->same_origin(*address::parse("http://shop.example:8069/")));
    EXPECT_EQ(address::parse("https://a.example/p?q#f")->request_address(), "https://a.example/p?q");
}

TEST(AddressReader, OriginsAndNetworkLocations) {
    EXPECT_EQ(address::serialized_origin("http://[]@."), "http://.");
    EXPECT_EQ(address::serialized_origin("http://x@erp.example:8069@evil.example/"), "http://evil.example");
    EXPECT_EQ(address::serialized_origin("http://erp.example:8069\\@evil.example/"), "http://erp.example:8069");
    EXPECT_EQ(address::serialized_origin("https:///shop.example/"), "");
    EXPECT_EQ(address::serialized_origin("https:shop.example"), "");
    EXPECT_EQ(address::serialized_origin("https:\\\\shop.example"), "");
    EXPECT_EQ(address::serialized_origin(" HTTPS://Shop.Example:443/x "), "https://shop.example");
    // A vertical tab is no outer blank for the reader, so it names no origin either.
    EXPECT_FALSE(address::read("http://shop.example\v\t").url);
    EXPECT_EQ(address::serialized_origin("http://shop.example\v\t"), "");
    EXPECT_TRUE(address::is_of_origin("https://shop.example/web#x", "https://shop.example"));
    EXPECT_FALSE(address::is_of_origin("https://shop.example/web", ""));
    // A "[" in the user information is no IPv6 host.
    EXPECT_EQ(address::host_of("[]@."), ".");
    EXPECT_EQ(address::host_of("u[x]:p@host:1"), "host");
    EXPECT_EQ(address::port_of("u[x]:p@host:1"), "1");
    EXPECT_EQ(address::host_of("[::1]:8069"), "::1");
    EXPECT_EQ(address::port_of("[::1]:8069"), "8069");
}

}  // namespace
