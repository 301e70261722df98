#include <gtest/gtest.h>

#include "services/rpc/client.hpp"
#include "services/rpc/url.hpp"

namespace {

using tessal::services::rpc::RpcError;
using namespace tessal::services::rpc::url;
// Named for this file: a unity batch shares one anonymous namespace.
namespace url_detail = tessal::services::rpc::url::detail;

struct NormCase {
    const char* raw;
    const char* want;  // nullptr: an error is expected
    const char* error = nullptr;
};

TEST(NormalizeServerUrl, GivesTheCanonicalBaseAddress) {
    const NormCase cases[] = {
        {"erp.example.com", "https://erp.example.com"},
        {"  http://erp.example.com:8069/  ", "http://erp.example.com:8069"},
        {"HTTP://Erp.Example.COM:8069", "http://Erp.Example.COM:8069"},
        {"https://erp.example.com/web", "https://erp.example.com"},
        {"https://erp.example.com/web/", "https://erp.example.com"},
        {"https://erp.example.com/dazo/", "https://erp.example.com"},
        {"https://erp.example.com/web/login?redirect=%2Fweb#home", "https://erp.example.com"},
        {"https://erp.example.com/shop/", "https://erp.example.com/shop"},
        {"https://erp.example.com/web/database/", "https://erp.example.com/web/database"},
        {"https://erp.example.com/x;jsessionid=1", "https://erp.example.com/x"},
        // full-width punctuation and ideographic spaces typed by input methods
        {"http\xEF\xBC\x9A\xEF\xBC\x8F\xEF\xBC\x8F"
         "erp\xEF\xBC\x8E"
         "example\xEF\xBC\x8E"
         "com",
         "http://erp.example.com"},
        {"\xE3\x80\x80https://erp. example .com/ web\xE3\x80\x80", "https://erp.example.com"},
        {"ht tp://erp.example.com", nullptr, "Server URL is required"},  // blanks before "://" stay
        {"\xC2\xA0"
         "erp.example.com\xC2\xA0",
         "https://erp.example.com"},
        {"http://[::1]:8069/", "http://[::1]:8069"},
        // An address form the web view cannot load is no server address.
        {"http://[v1.fe80]/", nullptr, "Invalid server address"},
        // "\\" ends the authority as "/" does; the path comes out as the web view reads it.
        {"http://Erp.Example:8069\\@evil.example/", "http://Erp.Example:8069/@evil.example"},
        {"https://alice:pw\\@evil.example/", nullptr, "Invalid server address"},
        {"https://erp.example.com/a/../web/", "https://erp.example.com"},
        {"ftp://erp.example.com", nullptr, "Invalid server address"},
        {"https://erp.example.com\x01/", nullptr, "Invalid server address"},
        {"dazo.com", "https://www.dazo.com"},
        {"http://DAZO.com:8080/web/login", "https://www.dazo.com"},
        {"http://acme.dazo.com", "https://acme.dazo.com"},
        {"http://acme-dev.dazo.com", "http://acme-dev.dazo.com"},
        {"http://notdazo.com", "http://notdazo.com"},
        {"", nullptr, "Server URL is required"},
        {" \t\xE3\x80\x80 ", nullptr, "Server URL is required"},
        {"https://", nullptr, "Server URL is required"},
        {"///", nullptr, "Server URL is required"},
        {"https://:8069", nullptr, "Server URL is required"},
        {"https://user:pw@", nullptr, "Server URL is required"},
        {"https://[::1/web", nullptr, "Invalid server address"},
        {"https://host]/", nullptr, "Invalid server address"},
        {"https://[127.0.0.1]/", nullptr, "Invalid server address"},
        {"https://[v1.]/", nullptr, "Invalid server address"},
        {"https://[vz.1]/", nullptr, "Invalid server address"},
        {"https://x[::1]/", nullptr, "Invalid server address"},
        {"https://[::1]x/", nullptr, "Invalid server address"},
        {"https://erp\xEF\xBC\x9F"
         "a.com",
         nullptr, "Invalid server address"},  // full-width "?"
        {"https://erp\xEF\xBC\x83"
         "a.com",
         nullptr, "Invalid server address"},  // full-width "#"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        if (c.want) {
            EXPECT_EQ(normalize_server_url(c.raw), c.want);
        } else {
            try {
                normalize_server_url(c.raw);
                ADD_FAILURE() << "no error";
            } catch (const RpcError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
                EXPECT_FALSE(e.need_http_auth());
                EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
            }
        }
    }
}

TEST(SplitEmbeddedBasicAuth, TakesCredentialsOutOfEveryForm) {
    const struct {
        const char* in;
        SplitBasicAuth want;
    } cases[] = {
        {"https://alice:secret@erp.example.com", {"https://erp.example.com", "alice", "secret"}},
        {"https://alice:se:cret@erp.example.com/web", {"https://erp.example.com/web", "alice", "se:cret"}},
        {"http://alice:pw@erp.example.com:8069", {"http://erp.example.com:8069", "alice", "pw"}},
        // forms a narrower split would leave in the address
        {"alice:secret@erp.example.com", {"erp.example.com", "alice", "secret"}},
        {"HTTPS://alice:secret@erp.example.com", {"HTTPS://erp.example.com", "alice", "secret"}},
        {"Http://alice:secret@erp.example.com:8069/web", {"Http://erp.example.com:8069/web", "alice", "secret"}},
        {"https://alice:p@ss@erp.example.com", {"https://erp.example.com", "alice", "p@ss"}},
        {"https://alice:pw@erp.example.com/web/login?login=anna@example.org",
         {"https://erp.example.com/web/login?login=anna@example.org", "alice", "pw"}},
        // an "@" outside the authority is no credential
        {"https://erp.example.com:8069/web/login?login=anna@example.org",
         {"https://erp.example.com:8069/web/login?login=anna@example.org", "", ""}},
        {"https://erp.example.com/web#login=anna:pw@example.org",
         {"https://erp.example.com/web#login=anna:pw@example.org", "", ""}},
        {"erp.example.com/mail:anna@example.org", {"erp.example.com/mail:anna@example.org", "", ""}},
        {"https://erp.example.com?u=a:b@c", {"https://erp.example.com?u=a:b@c", "", ""}},
        // a "/" in the password ends the authority: no match
        {"https://alice:se/cret@erp.example.com", {"https://alice:se/cret@erp.example.com", "", ""}},
        {"https://ops@acme.com:pw@erp.example.com", {"https://ops@acme.com:pw@erp.example.com", "", ""}},
        // repaired before it is split
        {" https://alice\xEF\xBC\x9Asecret\xEF\xBC\xA0"
         "erp. example.com ",
         {"https://erp.example.com", "alice", "secret"}},
        // nothing to split: returned exactly as given
        {" https://erp.example.com ", {" https://erp.example.com ", "", ""}},
        {"https://alice@erp.example.com", {"https://alice@erp.example.com", "", ""}},
        {"https://alice:pw@", {"https://alice:pw@", "", ""}},
        {"https://alice:pw@/bob:x@evil.example", {"https://alice:pw@/bob:x@evil.example", "", ""}},
        {"alice:pw@?q", {"alice:pw@?q", "", ""}},
        {"https://erp.example.com:8069", {"https://erp.example.com:8069", "", ""}},
        {"", {"", "", ""}},
        // an "@" in a pasted query or path is no credential
        {"https://erp.example.com:8069/web/login?login=anna@example.org",
         {"https://erp.example.com:8069/web/login?login=anna@example.org", "", ""}},
        {"erp.example.com:8069/web/login?login=anna@example.org",
         {"erp.example.com:8069/web/login?login=anna@example.org", "", ""}},
        {"https://erp.example.com:8069/files/anna@example.org",
         {"https://erp.example.com:8069/files/anna@example.org", "", ""}},
        {"https://erp.example.com:8069#anna@example.org", {"https://erp.example.com:8069#anna@example.org", "", ""}},
        {"http://[::1]:8069/web?login=a@b", {"http://[::1]:8069/web?login=a@b", "", ""}},
        {"https://anna:s3cret@erp.example.com:8069/web/login?login=anna@example.org",
         {"https://erp.example.com:8069/web/login?login=anna@example.org", "anna", "s3cret"}},
        {"http://anna:pw@[::1]:8069", {"http://[::1]:8069", "anna", "pw"}},
        {"https://erp:8069@example.org", {"https://example.org", "erp", "8069"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(split_embedded_basic_auth(c.in), c.want);
    }
}

TEST(SplitEmbeddedBasicAuth, TheLoginGoesToTheTypedHost) {
    const struct {
        const char* typed;
        const char* host;  // of the normalised address
        const char* password;
    } cases[] = {
        {"https://erp.example.com:8069/web/login?login=anna@example.org", "erp.example.com", ""},
        {"alice:hunter2@erp.example.com", "erp.example.com", "hunter2"},
        {"HTTP://alice:hunter2@erp.example.com", "erp.example.com", "hunter2"},
        {"https://alice:hun@ter2@erp.example.com/web/login", "erp.example.com", "hun@ter2"},
        {"https://alice:pw@erp.example.com/web/login?redirect=/x@evil.example", "erp.example.com", "pw"},
        {"http://erp.example:8069\\@evil.example/", "erp.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto split = split_embedded_basic_auth(c.typed);
        std::string base = normalize_server_url(split.url);
        EXPECT_EQ(url_detail::host_of(split_url(base, false).netloc.value_or("")), c.host);
        EXPECT_EQ(split.password, c.password);
        if (*c.password) {
            EXPECT_EQ(base.find(c.password), std::string::npos) << base;
        }
    }
    // Nothing where the host belongs: what follows is not read as the host.
    EXPECT_THROW(normalize_server_url(split_embedded_basic_auth("https://alice:pw@/bob:x@evil.example").url), RpcError);
}

}  // namespace
