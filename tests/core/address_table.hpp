#pragma once
// Hostile addresses and how the address reader takes them: the address it
// hands on, or "" when it refuses. Shared by the test against libcurl's URL
// API and the one against WebKit's own reading.
#include <string>
#include <vector>

namespace tessal::tests {

struct AddressCase {
    std::string input;
    std::string href;  // "" : refused
};

inline const std::vector<AddressCase>& hostile_addresses() {
    using namespace std::string_literals;
    static const std::vector<AddressCase> cases = {
        // A NUL ends the address for C strings; the reader refuses it outright.
        {"http://a\0@good.example:8069"s, ""},
        {"http://good.example:8069\0@evil.example/"s, ""},
        // "\" is "/": the authority ends there.
        {"http://erp.example:8069\\@evil.example/", "http://erp.example:8069/@evil.example/"},
        {"https://evil.example\\@apps.apple.com/x", "https://evil.example/@apps.apple.com/x"},
        {"http:\\\\evil.example\\x\\y", "http://evil.example/x/y"},
        // The host follows the last "@" of the authority.
        {"http://x@erp.example:8069@evil.example/", "http://x%40erp.example:8069@evil.example/"},
        {"http://a@b@c@evil.example/", "http://a%40b%40c@evil.example/"},
        {"http://user:pa:ss@good.example/", "http://user:pa%3Ass@good.example/"},
        {"http://@good.example/", "http://good.example/"},
        {"http://good.example@/", ""},
        {"http://evil.example#@good.example/", "http://evil.example/#@good.example/"},
        {"http://good.example?@evil.example/", "http://good.example/?@evil.example/"},
        {"http://good.example/@evil.example", "http://good.example/@evil.example"},
        // Brackets only around a host.
        {"http://[]@.", "http://%5B%5D@./"},
        {"http://a[b]c/", ""},
        {"http://[::1]x/", ""},
        {"http://[::1/", ""},
        {"http://[::1]]/", ""},
        {"http://[v1.x]/", ""},
        {"http://[::1%25eth0]/", ""},
        {"http://[::1]:8069/", "http://[::1]:8069/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        // Slashes after the scheme, or none.
        {"http:evil.example", "http://evil.example/"},
        {"http:///evil.example/", "http://evil.example/"},
        {"HTTP://EVIL.Example:80/", "http://evil.example/"},
        // IPv4 in the forms the standard reads.
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://1.2.3/", "http://1.2.0.3/"},
        {"http://1.2.3.4.5/", ""},
        {"http://256.0.0.1/", ""},
        {"http://0x100000000/", ""},
        {"http://09.1/", ""},
        {"http://foo.0x/", ""},
        // Percent-escapes in a host are read before it is checked.
        {"http://ex%61mple.com/", "http://example.com/"},
        {"http://evil%2eexample/", "http://evil.example/"},
        {"http://a%2fb.example/", ""},
        {"http://a%00b.example/", ""},
        {"http://good.example%40evil.example/", ""},
        // Ports.
        {"http://good.example:8069:80/", ""},
        {"http://good.example:99999/", ""},
        {"http://good.example:/", "http://good.example/"},
        {"http://good.example:0443/", "http://good.example:443/"},
        {"https://good.example:443/", "https://good.example/"},
        {"http://:80/", ""},
        // Control bytes and blanks inside, where a browser would drop some.
        {"http:// good.example/", ""},
        {"http://good.example\t.evil/", ""},
        {"http://good.example\n@evil.example/", ""},
        {"http://good.example/a?b=c d", ""},
        {"http://good.example/\x7f", ""},
        {"  http://good.example/  ", "http://good.example/"},
        // Names beyond ASCII, full-width forms included.
        {"http://B\xC3\xBC"
         "cher.example/",
         "http://xn--bcher-kva.example/"},
        {"http://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBC\x8E"
         "com/",
         "http://example.com/"},
        {"http://evil.example\xEF\xBC\x8F"
         "good.example/",
         ""},
        {"http://good.example\xEF\xBC\x8F@evil.example/", "http://good.example%EF%BC%8F@evil.example/"},
        {"http://EXAMPLE.COM./", "http://example.com./"},
        // Paths keep to their host.
        {"http://good.example/a/../../b/./c", "http://good.example/b/c"},
        {"http://good.example/%2e%2E/x", "http://good.example/x"},
        {"http://good.example/a\"b<c>", "http://good.example/a%22b%3Cc%3E"},
        // Other schemes and relative forms are no address of ours.
        {"ftp://good.example/", ""},
        {"javascript:alert(1)", ""},
        {"//evil.example/", ""},
        {"ws://good.example:80/", "ws://good.example/"},
    };
    return cases;
}

}  // namespace tessal::tests
