#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "services/rpc/avatar.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/services/rpc/rpc_test_support.hpp"

namespace {

using tessal::tests::FakeDazo;
using tessal::tests::FakeReply;
using tessal::tests::LogCapture;
using namespace tessal::services::rpc::avatar;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}
std::string b64(const Bytes& b) { return tessal::core::text::base64_encode(b); }
std::string png(std::size_t n) {
    Bytes b = pattern(n);
    const char sig[] = "\x89PNG\r\n\x1A\n";
    std::copy(sig, sig + 8, b.begin());
    return std::string(b.begin(), b.end());
}

TEST(AvatarUrl, TrimsTrailingSlashes) {
    EXPECT_EQ(avatar_url("https://erp.example.com//", 7),
              "https://erp.example.com/web/image?model=res.users&field=avatar_128&id=7");
    EXPECT_EQ(avatar_url("h", -3), "h/web/image?model=res.users&field=avatar_128&id=-3");
}

TEST(BytesToAvatarB64, LabelsBySignature) {
    const struct {
        std::string data;
        const char* mime;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
        {std::string("\x89PNG\r\n\x1A\n", 8) + "x", "image/png"},
        {"GIF87a...", "image/gif"},
        {"GIF89a...", "image/gif"},
        {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"RIFF\x01\x02\x03\x04WEB", "image/jpeg"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/jpeg"},
        {"", "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        Bytes b = bytes_of(c.data);
        EXPECT_EQ(bytes_to_avatar_b64(b), std::string("data:") + c.mime + ";base64," + b64(b));
    }
}

TEST(AvatarToBytes, StoredTexts) {
    const Bytes b33 = pattern(33), b32 = pattern(32), b34 = pattern(34);
    std::string b34_unpadded = b64(b34);
    ASSERT_EQ(b34_unpadded.substr(b34_unpadded.size() - 2), "==");
    b34_unpadded.resize(b34_unpadded.size() - 2);
    std::string wrapped = b64(b33);
    wrapped.insert(20, "\r\n");
    wrapped.insert(8, " ");

    const struct {
        const char* name;
        std::string text;
        std::optional<Bytes> want;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"blanks", " \t\xE3\x80\x80", std::nullopt},
        {"data url of 33 bytes", "  data:image/png;base64," + b64(b33) + "\n", b33},
        {"data url of 32 bytes", "data:image/png;base64," + b64(b32), std::nullopt},
        {"any mime type", "data:text/plain;base64," + b64(b33), b33},
        {"malformed payload", "data:image/png;base64,QUJDR", std::nullopt},
        {"non-ascii payload", "data:image/png;base64," + b64(b33) + "\xC3\xA9", std::nullopt},
        {"bare base64", b64(b33), b33},
        {"bare base64 with breaks", wrapped, b33},
        {"missing padding", b34_unpadded, std::nullopt},
        {"bare 32 bytes", b64(b32), std::nullopt},
        {"absolute path", "/nonexistent/avatar.png", std::nullopt},
        {"backslash path", "C:\\Users\\me\\a.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(avatar_to_bytes(c.text), c.want);
    }
}

TEST(AvatarToBytes, NeverReadsALocalFile) {
    tessal::core::TempFile file(".png");
    file.write(png(200));
    EXPECT_EQ(avatar_to_bytes(file.path().string()), std::nullopt);
    // A relative name of an existing file is only ever decoded as text.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(file.path().parent_path());
    EXPECT_EQ(avatar_to_bytes(file.path().filename().string()), std::nullopt);
    std::filesystem::current_path(cwd);
}

TEST(FetchAvatarBytes, RefusesWhatIsNoPicture) {
    FakeDazo dazo;
    const struct {
        const char* name;
        FakeReply reply;
        bool want;
    } cases[] = {
        {"32 bytes", {.status = 200, .content_type = "image/png", .body = png(32)}, true},
        {"31 bytes", {.status = 200, .content_type = "image/png", .body = png(31)}, false},
        {"labelled html", {.status = 200, .content_type = "text/html; charset=utf-8", .body = png(64)}, false},
        {"doctype",
         {.status = 200, .content_type = "image/png", .body = "\n\n<!DOCTYPE html><html>" + std::string(40, ' ')},
         false},
        {"404", FakeReply::html(png(64), 404), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dazo.set_reply("/pic", c.reply);
        auto got = fetch_avatar_bytes(dazo.base_url() + "/pic");
        EXPECT_EQ(got.has_value(), c.want);
        if (c.want && got) {
            EXPECT_EQ(*got, bytes_of(c.reply.body));
        }
    }
    dazo.clear_requests();
    EXPECT_EQ(fetch_avatar_bytes(""), std::nullopt);
    EXPECT_TRUE(dazo.requests().empty());
}

TEST(FetchAvatarBytes, SendsSessionAndCredentialsAndLogsFailures) {
    FakeDazo dazo;
    dazo.set_reply("/pic", {.status = 200, .content_type = "image/png", .body = png(40)});
    ASSERT_TRUE(
        fetch_avatar_bytes(dazo.base_url() + "/pic", {.session_id = "s1", .http_user = "u", .http_password = "p"}));
    auto req = dazo.requests().back();
    EXPECT_EQ(req.header("Cookie"), "session_id=s1");
    EXPECT_EQ(req.header("Authorization"), "Basic dTpw");
    EXPECT_EQ(req.header("Accept"), "image/*,*/*");
    fetch_avatar_bytes(dazo.base_url() + "/pic", {.http_password = "p"});
    EXPECT_FALSE(dazo.requests().back().has_header("Authorization"));
    EXPECT_FALSE(dazo.requests().back().has_header("Cookie"));
    // A session id that would add header lines of its own is not sent at all.
    const auto asked = dazo.requests().size();
    EXPECT_EQ(fetch_avatar_bytes(dazo.base_url() + "/pic", {.session_id = "s1\r\nX-Injected: 1"}), std::nullopt);
    EXPECT_EQ(dazo.requests().size(), asked);

    LogCapture log("services.rpc.avatar");
    dazo.set_reply("/pic", FakeReply::html("", 404));
    EXPECT_EQ(fetch_avatar_bytes(dazo.base_url() + "/pic"), std::nullopt);
    std::string closed = "http://u:secret@127.0.0.1:" + std::to_string(tessal::tests::closed_port()) + "/pic";
    EXPECT_EQ(fetch_avatar_bytes(closed), std::nullopt);
    // Too large a picture is a failed download, not a memory hog.
    dazo.set_reply("/big", {.status = 200, .content_type = "image/png", .body = png(MAX_AVATAR_BYTES + 1)});
    EXPECT_EQ(fetch_avatar_bytes(dazo.base_url() + "/big"), std::nullopt);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].rfind("头像下载失败 url=" + dazo.base_url() + "/pic err=", 0), 0u) << m[0];
    EXPECT_EQ(m[1].find("secret"), std::string::npos) << m[1];
}

TEST(FetchAvatarBytes, SelfSignedCertificateIsRefused) {
    FakeDazo dazo({.https = true});
    std::string sid = dazo.open_session(2);
    EXPECT_EQ(fetch_avatar_bytes(avatar_url(dazo.base_url(), 2), {.session_id = sid}), std::nullopt);
    EXPECT_TRUE(dazo.requests().empty());
}

TEST(FetchAvatarBytes, TrustChoiceReachesTheDownload) {
    FakeDazo dazo({.https = true});
    std::string sid = dazo.open_session(2);
    EXPECT_TRUE(
        fetch_avatar_bytes(avatar_url(dazo.base_url(), 2), {.session_id = sid, .insecure_ssl = true}).has_value());
}

TEST(EnsureAvatarB64, DecidesWhetherToDownload) {
    const std::string face = png(48);
    FakeDazo dazo({.users = {{.login = "a", .password = "a", .uid = 5, .name = "A", .avatar = bytes_of(face)}}});
    std::string sid = dazo.open_session(5);
    const std::string want = "data:image/png;base64," + b64(bytes_of(face));
    const std::string hint = "data:image/jpeg;base64," + b64(pattern(40));

    // a usable data URL is kept, trimmed, without any request and without a session
    EXPECT_EQ(ensure_avatar_b64({.host = dazo.base_url(), .uid = 5, .session_id = "", .avatar_hint = " " + hint + " "}),
              hint);
    EXPECT_TRUE(dazo.requests().empty());
    // too small a data URL without a session: nothing
    EXPECT_EQ(ensure_avatar_b64(
                  {.host = dazo.base_url(), .uid = 5, .avatar_hint = "data:image/png;base64," + b64(pattern(32))}),
              std::nullopt);
    // an http hint without a session: nothing, no request
    EXPECT_EQ(ensure_avatar_b64({.host = dazo.base_url(), .uid = 5, .avatar_hint = avatar_url(dazo.base_url(), 5)}),
              std::nullopt);
    EXPECT_TRUE(dazo.requests().empty());

    // with a session: from the server's address for the user
    EXPECT_EQ(ensure_avatar_b64({.host = dazo.base_url() + "/", .uid = 5, .session_id = sid}), want);
    EXPECT_EQ(dazo.requests().back().path, "/web/image");
    EXPECT_EQ(dazo.requests().back().query.at("id"), "5");
    // from an http hint
    dazo.set_reply("/hint.png", {.status = 200, .content_type = "image/png", .body = face});
    EXPECT_EQ(
        ensure_avatar_b64(
            {.host = "http://127.0.0.1:1", .uid = 5, .session_id = sid, .avatar_hint = dazo.base_url() + "/hint.png"}),
        want);
    EXPECT_EQ(dazo.requests().back().path, "/hint.png");
    // a blank before "http" means no hint
    ensure_avatar_b64(
        {.host = dazo.base_url(), .uid = 5, .session_id = sid, .avatar_hint = " " + dazo.base_url() + "/hint.png"});
    EXPECT_EQ(dazo.requests().back().path, "/web/image");
    // a bare-base64 hint is never returned as it is
    EXPECT_EQ(
        ensure_avatar_b64({.host = dazo.base_url(), .uid = 5, .session_id = sid, .avatar_hint = b64(pattern(40))}),
        want);
    // a failed download gives nothing, never an empty data URL
    dazo.set_reply("/web/image", FakeReply::html("", 500));
    EXPECT_EQ(ensure_avatar_b64({.host = dazo.base_url(), .uid = 5, .session_id = sid}), std::nullopt);
}

}  // namespace
