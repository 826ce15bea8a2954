/*
 * Checks the server side of the web page without opening a socket: addresses, request headers,
 * login links and sessions, the QR drawing, embedded assets, metrics and the password. Address
 * texts pass through webAt to become the listeners that the request checks compare against.
 * Session and password tests hand in a clock that reads a variable and move time by changing it,
 * so limits can be tested to the second. The QR test draws the SVG back into a grid and compares
 * it with libqrencode's own result. The password test keeps its settings in a temporary folder and
 * runs its coroutines on a local io_context.
 */
#include <gtest/gtest.h>

#include <qrencode.h>

#include <boost/json.hpp>

#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "services/preferences_store.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "web/qr_svg.h"
#include "web/web_address.h"
#include "web/web_assets.h"
#include "web/web_limits.h"
#include "web/web_metrics.h"
#include "web/web_password.h"
#include "web/web_request_checks.h"
#include "web/web_sessions.h"

using namespace vex;
using namespace std::chrono_literals;

namespace {

// The parser's answer has two layers: the outer optional is empty for a text that is no address,
// the inner one for "off". A test that needs a listener can use neither, so both throw here. The
// caller may pass nullptr when it does not want the reason for a refusal.
WebAddress webAt(const char* text) {
    auto parsed = parseWebAddress(text, nullptr);
    if (!parsed || !*parsed) throw std::runtime_error(std::string("not an address: ") + text);
    return **parsed;
}

TEST(WebAddressTest, ParsedOnceAtTheEdge) {
    // "::1:8080" is read as host ::1 and port 8080, and hostPort() puts the brackets back. A port
    // must be given, be all digits and fit 16 bits, so 65536 is refused; port 80 is refused too.
    // "off" counts in lower case only.
    struct Case {
        const char* text;
        bool valid;
        bool off;
        const char* hostPort;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:7346", true, false, "127.0.0.1:7346", true},
        {"[::1]:8080", true, false, "[::1]:8080", true},
        {"::1:8080", true, false, "[::1]:8080", true},
        {"off", true, true, "", false},
        {"0.0.0.0:7346", true, false, "0.0.0.0:7346", false},
        {"192.168.1.20:7346", true, false, "192.168.1.20:7346", false},
        {"[::]:7346", true, false, "[::]:7346", false},
        {"localhost:7346", false, false, "", false},  // a name, not an address
        {"127.0.0.1", false, false, "", false},
        {"127.0.0.1:80", false, false, "", false},
        {"127.0.0.1:65536", false, false, "", false},
        {"127.0.0.1:73x6", false, false, "", false},
        {"127.0.0.1:", false, false, "", false},
        {"", false, false, "", false},
        {"OFF", false, false, "", false},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto parsed = parseWebAddress(c.text, &problem);
        // Fatal on a mismatch, because the lines below look inside the optional.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!c.valid) {
            // A refusal has to come with a reason that can be shown to the user.
            EXPECT_FALSE(problem.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(!parsed->has_value(), c.off) << c.text;
        if (c.off) continue;
        EXPECT_EQ((*parsed)->hostPort(), c.hostPort) << c.text;
        EXPECT_EQ((*parsed)->isLoopback(), c.loopback) << c.text;
    }
    // The default is a loopback address, so other machines cannot reach the page unless an address
    // is chosen for it.
    EXPECT_EQ(WebAddress::defaults().hostPort(), "127.0.0.1:7346");
    EXPECT_EQ(webAt("[::1]:7346").origin(), "http://[::1]:7346");
}

TEST(WebRequestChecksTest, HostMustNameThePage) {
    const WebAddress v4 = webAt("127.0.0.1:7346");
    const WebAddress v6 = webAt("[::1]:7400");
    const WebAddress any = webAt("0.0.0.0:7346");
    const WebAddress lan = webAt("192.168.1.20:7346");
    // Host must match as a whole: a text that merely starts with the right address and port is
    // refused. A loopback listener also answers to localhost in any case. A wildcard listener has
    // no single address to compare with, so it takes any address literal with its port; a DNS name
    // other than localhost is refused. IPv6 needs its brackets here, although the address parser
    // also reads it without them.
    struct Case {
        const char* host;
        // Refers to the listeners above without copying them, so they must be declared before the
        // table.
        const WebAddress& listen;
        bool allowed;
    } cases[] = {
        {"192.168.1.20:7346", any, true},  // a wildcard listener: any address literal
        {"[fd00::2]:7346", any, true},
        {"127.0.0.1:7346", any, true},
        {"localhost:7346", any, true},
        {"nas.local:7346", any, false},    // a name can be rebound
        {"192.168.1.20:7347", any, false},
        {"192.168.1.20", any, false},
        {"192.168.1.20:7346", lan, true},
        {"192.168.1.21:7346", lan, false},
        {"127.0.0.1:7346", v4, true},
        {"localhost:7346", v4, true},
        {"LOCALHOST:7346", v4, true},
        {"[::1]:7400", v6, true},
        {"localhost:7400", v6, true},
        {"127.0.0.1", v4, false},             // no port
        {"127.0.0.1:7347", v4, false},        // another port
        {"attacker.example:7346", v4, false}, // DNS rebinding
        {"localhost.attacker.example:7346", v4, false},
        {"127.0.0.1:7346.attacker.example", v4, false},
        {"::1:7400", v6, false},
        {"", v4, false},
    };
    for (const auto& c : cases) EXPECT_EQ(webHostAllowed(c.host, c.listen), c.allowed) << c.host;
}

TEST(WebRequestChecksTest, OriginMustBeThePagesOwn) {
    const WebAddress listen = webAt("127.0.0.1:7346");
    struct Case {
        std::optional<std::string_view> origin;
        const char* host;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:7346", "127.0.0.1:7346", true},
        {"http://localhost:7346", "localhost:7346", true},
        {std::nullopt, "127.0.0.1:7346", false},
        {"null", "127.0.0.1:7346", false},
        {"http://attacker.example", "127.0.0.1:7346", false},
        {"https://127.0.0.1:7346", "127.0.0.1:7346", false},
        {"http://localhost:7346", "127.0.0.1:7346", false},  // another site than the one asked
        {"http://127.0.0.1:7347", "127.0.0.1:7346", false},
        {"http://attacker.example:7346", "attacker.example:7346", false},
    };
    // Off loopback the page is served over HTTPS, and its origin says so.
    const WebAddress lan = webAt("192.168.1.20:7346");
    EXPECT_TRUE(webOriginAllowed("https://192.168.1.20:7346", "192.168.1.20:7346", lan));
    EXPECT_FALSE(webOriginAllowed("http://192.168.1.20:7346", "192.168.1.20:7346", lan));
    EXPECT_EQ(lan.origin(), "https://192.168.1.20:7346");
    for (const auto& c : cases)
        EXPECT_EQ(webOriginAllowed(c.origin, c.host, listen), c.allowed) << c.origin.value_or("(none)") << " " << c.host;
}

TEST(WebRequestChecksTest, CookiesAndQueries) {
    const WebAddress listen = webAt("127.0.0.1:7346");
    // Browsers do not keep cookies apart by port, so the port is part of the name; otherwise two
    // instances on one host would overwrite each other's session.
    EXPECT_EQ(webSessionCookieName(listen), "vex_session_7346");
    // The name must match as a whole: vex_session_73460 starts with it and xvex_session_7346 ends
    // with it, and neither counts. The cookie may stand anywhere in the header.
    struct CookieCase {
        const char* header;
        std::optional<std::string> value;
    } cookies[] = {
        {"vex_session_7346=abc", "abc"},
        {"a=1; vex_session_7346=abc; b=2", "abc"},
        {"vex_session_73460=abc", std::nullopt},
        {"xvex_session_7346=abc", std::nullopt},
        {"vex_session_7345=abc", std::nullopt},
        {"", std::nullopt},
        {"vex_session_7346=", ""},
    };
    for (const auto& c : cookies) EXPECT_EQ(cookieValue(c.header, "vex_session_7346"), c.value) << c.header;
    // A parameter with nothing after its "=" is present with an empty value, unlike one that is
    // missing, which gives nullopt. The path is what stands before the question mark.
    struct QueryCase {
        const char* target;
        std::optional<std::string> value;
        const char* path;
    } queries[] = {
        {"/login?t=abc", "abc", "/login"},
        {"/login?x=1&t=abc&y=2", "abc", "/login"},
        {"/login?tt=abc", std::nullopt, "/login"},
        {"/login", std::nullopt, "/login"},
        {"/login?t=", "", "/login"},
    };
    for (const auto& c : queries) {
        EXPECT_EQ(queryValue(c.target, "t"), c.value) << c.target;
        EXPECT_EQ(targetPath(c.target), c.path) << c.target;
    }
}

TEST(WebRequestChecksTest, TheBrowsersMostWantedLanguage) {
    // The entry with the highest q decides, wherever it stands, and one without q counts as 1. In
    // "fr;q=0.2, en-GB;q=0.8" English wins. In "de-DE,en;q=0.5" German wins, and since it is not
    // English the answer is Russian; the second choice is not asked. Only the part before the
    // hyphen is compared, whole and in any case, so "eng" is not English.
    struct Case {
        std::optional<std::string> header;
        Language expected;
    } cases[] = {
        {std::nullopt, Language::Russian},
        {"", Language::Russian},
        {"en", Language::English},
        {"en-US,en;q=0.9", Language::English},
        {"EN-gb", Language::English},
        {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", Language::Russian},
        {"de-DE,en;q=0.5", Language::Russian},
        {"fr;q=0.2, en-GB;q=0.8", Language::English},
        {"en;q=0, ru", Language::Russian},
        {"eng", Language::Russian},
        {"english", Language::Russian},
        {"*", Language::Russian},
    };
    for (const auto& c : cases) EXPECT_EQ(webLanguage(c.header), c.expected) << c.header.value_or("(none)");
}

// A clock that stands still until a test moves now. The function it hands out reads now through
// this, so the clock must stay in place and outlive the sessions; the tests declare it first for
// that reason.
struct FakeClock {
    WebSessions::Clock::time_point now{std::chrono::hours(1000)};
    WebSessions::Now fn() {
        return [this] { return now; };
    }
};

TEST(WebSessionsTest, ALinkIsSingleUseAndExpires) {
    FakeClock clock;
    WebSessions sessions(clock.fn());
    const std::string link = sessions.issueLink();
    EXPECT_EQ(link.size(), 43u);  // 32 bytes, URL-safe base64 without padding
    // Redeeming uses up the link and returns a new token for the session.
    const auto session = sessions.redeem(link);
    ASSERT_TRUE(session);
    // The link travels in an address, so it must not double as the session's token.
    EXPECT_NE(*session, link);
    EXPECT_FALSE(sessions.redeem(link)) << "a link starts one session only";
    EXPECT_FALSE(sessions.touch(link)) << "a link is no session";

    const std::string late = sessions.issueLink();
    // The end is exclusive: at exactly the lifetime the link is dead, while one second earlier, as
    // tried below, it still works.
    clock.now += web_limits::kLoginLinkLifetime;
    EXPECT_FALSE(sessions.redeem(late));
    const std::string inTime = sessions.issueLink();
    clock.now += web_limits::kLoginLinkLifetime - 1s;
    EXPECT_TRUE(sessions.redeem(inTime));
    EXPECT_FALSE(sessions.redeem("")) << "no token";
    EXPECT_FALSE(sessions.redeem("not-a-token"));
}

TEST(WebSessionsTest, SessionsEndIdleAtTheirLifetimeAndAtLogOut) {
    FakeClock clock;
    WebSessions sessions(clock.fn());
    // The clock does not move while the three sessions start, so this is the beginning of each of
    // them.
    const auto began = clock.now;
    const auto idle = *sessions.redeem(sessions.issueLink());
    const auto busy = *sessions.redeem(sessions.issueLink());
    const auto leaving = *sessions.redeem(sessions.issueLink());
    sessions.end(leaving);
    EXPECT_FALSE(sessions.touch(leaving));

    // busy is used every half idle period; idle is not.
    const auto step = web_limits::kSessionIdle / 2;
    // Two steps make one whole idle period. After them idle has gone unused for all of it and
    // ends, while busy was touched one step ago and lives on.
    clock.now += step;
    EXPECT_TRUE(sessions.touch(busy));
    clock.now += step;
    EXPECT_TRUE(sessions.alive(busy));
    EXPECT_FALSE(sessions.alive(idle));
    EXPECT_FALSE(sessions.touch(idle));
    // However busy, a session ends at its lifetime.
    while (clock.now + step < began + web_limits::kSessionLifetime) {
        // Each touch comes half an idle period after the one before, so idleness cannot end the
        // session inside this loop.
        ASSERT_TRUE(sessions.touch(busy));
        clock.now += step;
    }
    // The loop stops short of the lifetime's end, so the clock is put exactly on it: that moment
    // no longer belongs to the session.
    clock.now = began + web_limits::kSessionLifetime;
    EXPECT_FALSE(sessions.touch(busy)) << "a session ends at its lifetime however busy";
}

TEST(WebSessionsTest, CapsDropTheOldest) {
    FakeClock clock;
    WebSessions sessions(clock.fn());
    std::vector<std::string> links;
    // Runs once more than the cap allows, so exactly one link has to go.
    for (std::size_t i = 0; i <= web_limits::kMaxLoginLinks; ++i) {
        links.push_back(sessions.issueLink());
        // A second between the links gives each its own age, so that it is clear which one is the
        // oldest.
        clock.now += 1s;
    }
    EXPECT_FALSE(sessions.redeem(links.front())) << "the oldest link was dropped";
    EXPECT_TRUE(sessions.redeem(links.back()));
    clock.now += 1s;

    std::vector<std::string> started;
    // The session started from the link above is older than these, so the last round pushes it out
    // and started then lists exactly the sessions still held.
    for (std::size_t i = 0; i < web_limits::kMaxSessions; ++i) {
        started.push_back(*sessions.redeem(sessions.issueLink()));
        clock.now += 1s;
    }
    // After this touch the least recently used session is started[1], not the first one, so the
    // next login must drop that one. Dropping by start time would remove the first instead.
    ASSERT_TRUE(sessions.touch(started.front()));  // now the most recently used
    clock.now += 1s;
    sessions.redeem(sessions.issueLink());
    EXPECT_EQ(sessions.sessionCount(), web_limits::kMaxSessions);
    EXPECT_TRUE(sessions.alive(started.front()));
    EXPECT_FALSE(sessions.alive(started[1])) << "the least recently used session was dropped";
}

TEST(QrSvgTest, DrawsExactlyTheModulesOfTheText) {
    // Texts of very different lengths give symbols of different sizes, so the grid's width is
    // tested as well.
    for (const std::string& text : std::vector<std::string>{"1", "{\"v\":2,\"code\":\"123456\"}", std::string(300, 'x')}) {
        const std::string svg = renderQrSvg(text);
        // Version 0 lets the library pick the smallest symbol that fits. Level and mode must be
        // the ones renderQrSvg uses, since others would give a different pattern for the same
        // text.
        QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
        ASSERT_NE(code, nullptr);
        const int w = code->width;
        // A QR code needs a light margin four modules wide on each side, hence w + 8. The text "1"
        // gives 21 modules and so a grid of 29.
        std::vector<std::vector<bool>> drawn(w + 8, std::vector<bool>(w + 8, false));
        // One run of dark modules is a closed rectangle one unit high. "M4 4h7v1h-7z" starts at
        // column 4 of row 4 and fills seven cells, the top edge of the first corner square.
        const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-\d+z)");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
            const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
            for (int i = 0; i < n; ++i) drawn[y][x + i] = true;
        }
        for (int y = 0; y < w + 8; ++y)
            for (int x = 0; x < w + 8; ++x) {
                const bool inside = x >= 4 && y >= 4 && x < w + 4 && y < w + 4;
                // The library stores one byte for each module, row by row, and only the lowest bit
                // says dark; the other bits hold other facts and are masked off. Cell (4, 4) of
                // the drawing is data[0]. Cells in the margin must be light.
                const bool dark = inside && (code->data[(y - 4) * w + (x - 4)] & 1);
                ASSERT_EQ(drawn[y][x], dark) << text << " at " << x << "," << y;
            }
        // The view box is counted in modules, so the image can be scaled to any size: "0 0 29 29"
        // for the smallest symbol.
        EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(w + 8) + " " + std::to_string(w + 8) + "\""),
                  std::string::npos);
        EXPECT_NE(svg.find("aria-label=\"qr code\""), std::string::npos);
        // The symbol was allocated by the library and has to be given back through its own
        // function.
        QRcode_free(code);
    }
}

TEST(WebAssetsTest, ThePageIsEmbeddedAndItsFirstLoadFitsTheBudget) {
    std::size_t firstLoad = 0;
    for (const char* path : {"/", "/style.css", "/app.js", "/icon.svg"}) {
        const WebAsset* asset = findWebAsset(path);
        // An unknown path gives nullptr, so this must be fatal before the body is read.
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_FALSE(asset->body.empty()) << path;
        firstLoad += asset->body.size();
    }
    EXPECT_EQ(findWebAsset("/")->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(findWebAsset("/app.js")->contentType, "text/javascript; charset=utf-8");
    // The four bodies are added up at their embedded size: together at most 153600 bytes.
    EXPECT_LE(firstLoad, 150u * 1024) << "the page's first load is at most 150 KiB";
    // The page answers to "/" alone and has no second name; a path with dots in it finds nothing
    // either.
    EXPECT_EQ(findWebAsset("/index.html"), nullptr);
    EXPECT_EQ(findWebAsset("/../CMakeLists.txt"), nullptr);
    // No inline script: the page's only script is its module file.
    const std::string_view html = findWebAsset("/")->body;
    // Matches only a script tag without attributes; the tag that loads the module has some and
    // passes.
    EXPECT_EQ(html.find("<script>"), std::string_view::npos);
    // This is a plain text search, so it also hits ordinary words: page text with a space before
    // "on" or "only" fails it too.
    EXPECT_EQ(html.find(" on"), std::string_view::npos) << "no inline event handlers";
}

// After JSON decoding the user_id holds a quote, a backslash and a line break. Each would break a
// Prometheus label, so all three must come out escaped again, as the first two expected lines
// show.
TEST(WebMetricsTest, PrometheusTextWithEscapedLabels) {
    const auto view = boost::json::parse(R"({"snapshot":{
        "peers":[{"user_id":"a\"b\\c\nd","usage":{"bytes":1500,"files":3}}],
        "usage":{"bytes":1500,"files":3},"pending_requests":[{},{}],
        "server_running":true,"mdns_active":false,"relay_active":true,"relay_connected":false,
        "relay_last_heard":1767225000,"discovery_registered":true,
        "server_traffic":{"requests":[{"route":"blob_put","status":200,"count":5},{"route":"pair","status":202,"count":1}],
                          "body_bytes_in":5120,"body_bytes_out":77},
        "last_collection":{"finished_at":1767225600,"collected":3,"failed":false}}})").as_object();
    // The page's own requests and the stored blobs come from these counters, everything else from
    // the snapshot. Both sources have request counts, under vex_web_ and vex_storage_ names, and
    // the numbers differ so that a mix-up would show.
    WebCounters counters;
    counters.requests[{"/api/command", 200}] = 7;
    counters.requests[{"/", 401}] = 2;
    counters.blobsStored = 4;
    const std::string text = metricsText(view, counters);
    // Each expected line ends in its line break, so that a value of 1 is not found inside 15.
    // Where a line stands in the text is not checked here.
    for (const char* line : {
             "vex_storage_device_blobs{device=\"a\\\"b\\\\c\\nd\"} 3\n",
             "vex_storage_device_bytes{device=\"a\\\"b\\\\c\\nd\"} 1500\n",
             "vex_storage_pairing_requests_pending 2\n",
             "vex_storage_server_running 1\n",
             "vex_storage_mdns_active 0\n",
             "vex_storage_relay_active 1\n",
             "vex_storage_relay_last_heard_timestamp_seconds 1767225000\n",
             "vex_storage_discovery_registered 1\n",
             "vex_storage_blobs_stored_total 4\n",
             "vex_storage_requests_total{route=\"blob_put\",status=\"200\"} 5\n",
             "vex_storage_requests_total{route=\"pair\",status=\"202\"} 1\n",
             "vex_storage_received_bytes_total 5120\n",
             "vex_storage_sent_bytes_total 77\n",
             "vex_storage_last_collection_timestamp_seconds 1767225600\n",
             "vex_storage_last_collection_collected 3\n",
             "vex_storage_last_collection_failed 0\n",
             "vex_web_requests_total{route=\"/api/command\",status=\"200\"} 7\n",
             "vex_web_requests_total{route=\"/\",status=\"401\"} 2\n",
             "# TYPE vex_web_requests_total counter\n",
             "# TYPE vex_storage_device_bytes gauge\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Every sample line belongs to a family declared before it.
    std::istringstream lines(text);
    std::set<std::string> declared;
    for (std::string line; std::getline(lines, line);) {
        // "# TYPE " is seven characters long, so the family's name starts at 7 and runs to the
        // next space.
        if (line.rfind("# TYPE ", 0) == 0) declared.insert(line.substr(7, line.find(' ', 7) - 7));
        if (line.empty() || line[0] == '#') continue;
        // A sample's name ends at the brace if it has labels and at the space before the value if
        // not.
        EXPECT_TRUE(declared.count(line.substr(0, line.find_first_of("{ ")))) << line;
    }
}

TEST(WebMetricsTest, TheTokenIsCheckedAgainstItsDigest) {
    const std::string digest = metricsTokenDigest("the-token");
    // The length of a 32-byte digest written in hex.
    EXPECT_EQ(digest.size(), 64u);
    // With no digest kept, no token matches, so metrics access stays shut until one is set. A
    // single changed letter, as in "the-tokem", is refused.
    struct Case {
        std::optional<std::string> kept;
        const char* presented;
        bool matches;
    } cases[] = {
        {digest, "the-token", true},
        {digest, "the-tokem", false},
        {digest, "", false},
        {std::nullopt, "the-token", false},
        {std::string(""), "", false},
        {digest, digest.c_str(), false},  // the digest itself is no token
    };
    for (const auto& c : cases) EXPECT_EQ(metricsTokenMatches(c.kept, c.presented), c.matches) << c.presented;
}

TEST(WebRequestChecksTest, FormFieldsArePercentDecoded) {
    // A plus sign becomes a space and %21 an exclamation mark. An escape that is cut off or not
    // hex makes the whole field count as missing, so a half-decoded password is not checked.
    // Decoding happens once: "100%25" gives "100%", and the percent sign left over is not read
    // again.
    struct Case {
        const char* body;
        std::optional<std::string> value;
    } cases[] = {
        {"password=secret", "secret"},
        {"a=1&password=two+words%21", "two words!"},
        {"password=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", "пароль"},
        {"password=100%25", "100%"},
        {"password=%2", std::nullopt},
        {"password=%zz", std::nullopt},
        {"password=%", std::nullopt},
        {"passwords=x", std::nullopt},
        {"password=", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(formValue(c.body, "password"), c.value) << c.body;
}

TEST(WebPasswordTest, KeptAsArgon2idCheckedAndLockedOutAfterWrongGuesses) {
    test::TempDir dir;
    PreferencesStore store(dir.path() / "settings.json");
    asio::io_context io;
    // Both password objects read this variable through a reference, so it is declared before them
    // and one change moves time for both.
    auto now = WebPassword::Clock::time_point(std::chrono::hours(100));
    WebPassword password([&] { return now; });
    using Outcome = WebPassword::Outcome;
    // Having no password is its own outcome, so a caller can tell it from a wrong guess.
    EXPECT_EQ(test::run(io, password.check("anything at all")), Outcome::notSet);
    EXPECT_THROW(test::run(io, password.change(std::string("short"), store)), ArgumentError);
    // Length is counted in characters: six Cyrillic letters of two bytes each and three digits
    // make 15 bytes but only 9 characters, which is too short.
    EXPECT_THROW(test::run(io, password.change(std::string("пароль123"), store)), ArgumentError)
        << "9 characters, though more bytes";
    test::run(io, password.change(std::string("correct horse"), store));
    const auto kept = store.getString("web_password_argon2id");
    ASSERT_TRUE(kept);
    // The kept text is the encoded form of Argon2, which carries its parameters and salt along
    // with the hash. That is why it can be checked later with nothing else stored.
    EXPECT_EQ(kept->rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(kept->find("correct horse"), std::string::npos);

    // Stands for a restart: this object knows only what it loads from the store.
    WebPassword reloaded([&] { return now; });
    reloaded.load(store);
    ASSERT_TRUE(reloaded.isSet());
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::accepted);
    for (int i = 1; i < WebPassword::kMaxWrongPasswords; ++i)
        EXPECT_EQ(test::run(io, reloaded.check("wrong guess " + std::to_string(i))), Outcome::wrong) << i;
    // The wrong guess that reaches the limit is already answered with the lockout, so the loop
    // before it stops one short.
    EXPECT_EQ(test::run(io, reloaded.check("the last guess")), Outcome::lockedOut);
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::lockedOut) << "not even checked";
    now += WebPassword::kPasswordLockout - std::chrono::seconds(1);
    // One second before the end the lock still holds; at exactly its full length it is gone. The
    // tries made while locked out did not prolong it, or the next check would fail.
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::lockedOut);
    now += std::chrono::seconds(1);
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::accepted);
    // A success starts the count again.
    for (int i = 1; i < WebPassword::kMaxWrongPasswords; ++i) test::run(io, reloaded.check("wrong"));
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::accepted);
    // Without a fresh count after the success this would be the guess that reaches the limit, and
    // the answer would be a lockout.
    EXPECT_EQ(test::run(io, reloaded.check("wrong")), Outcome::wrong);

    // Passing nullopt removes the password from both the object and the store, so it does not come
    // back on the next load.
    test::run(io, reloaded.change(std::nullopt, store));
    EXPECT_FALSE(reloaded.isSet());
    EXPECT_FALSE(store.getString("web_password_argon2id"));
    EXPECT_EQ(test::run(io, reloaded.check("correct horse")), Outcome::notSet);
    // Lets work still on the pool for this loop finish before the test's objects go away.
    OffloadPool::drain(io);
}

}  // namespace
