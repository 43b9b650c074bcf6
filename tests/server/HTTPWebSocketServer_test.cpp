// The HTTP side of the gateway port over real loopback sockets: limits, preflights, routed and streamed
// replies, connection handling, listener status.
#include "server/ServerFixture.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace zerva::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts matches of `needle`, resuming one character after each hit, so overlapping matches count
// too: "aa" in "aaa" gives 2. Callers pass non-empty needles; an empty one would match at each
// position and at the end.
size_t countOf(const std::string& text, std::string_view needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Adds nothing to ServerFixture. Its tests get the router's default handler, a 200 with the body
// "ok", until they install their own with setHTTPHandler, and may call startServer again to run
// under other limits.
class HTTPServerTest : public ServerFixture {};

// Polls `predicate` until it holds or 20 s have passed.
template <typename Predicate> bool eventuallyHolds(Predicate predicate) {
    // The deadline uses the steady clock, so a change of the wall clock during the test neither
    // shortens nor extends the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The predicate is tested before the clock, so it runs at least once, and a condition that
    // already holds succeeds without a wait.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Yields instead of sleeping, so a short-lived state, such as a file held for a few
        // hundred milliseconds, is sampled as often as possible.
        std::this_thread::yield();
    }
    return true;
}

// Sends one request with a lower-case method and a repeated header, then checks both the exact
// bytes of the reply and what the router was handed. The exact comparison also fixes the order of
// the reply's headers, with Connection before Content-Length.
TEST_F(HTTPServerTest, RoutesOneRequestAndClosesAfterTheReply) {
    std::string reply = exchange("get /health?x=1 HTTP/1.1\r\nHost: a\r\nX-Zerva-Agent: codex\r\nx-dup: 1\r\n"
                                 "X-Dup: 2\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    auto requests = router->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/health");
    EXPECT_EQ(requests[0].rawTarget, "/health?x=1");
    EXPECT_EQ(requests[0].header("X-ZERVA-AGENT"), "codex");
    // Header names are matched without regard to case and the later line wins: "x-dup: 1" followed
    // by "X-Dup: 2" reads as "2". Host and Content-Length have stricter rules for repeats, tested
    // further down.
    EXPECT_EQ(requests[0].header("x-dup"), "2");
    EXPECT_EQ(requests[0].remoteHost, "127.0.0.1"); // IPv4 peer of a dual-stack listener
}

// Connects over IPv6 to the same port the IPv4 tests use, and expects the plain address without
// brackets or port.
TEST_F(HTTPServerTest, IPv6PeerKeepsItsAddress) {
    LoopbackClient client(port, /*ipv6=*/true);
    client.send("GET / HTTP/1.1\r\n\r\n");
    client.readUntilClosed();
    ASSERT_EQ(router->requests().size(), 1u);
    EXPECT_EQ(router->requests()[0].remoteHost, "::1");
}

TEST(RemoteHost, NormalisedForLANTrust) {
    // The rows cover an IPv4-mapped prefix, which is dropped in either case, a zone after "%",
    // which is cut off, and surrounding spaces, which are trimmed. An ordinary IPv6 address comes
    // back unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"fe80::1%en0", "fe80::1"},
        {"fe80::1%eth0", "fe80::1"},
        {" 10.0.0.2 ", "10.0.0.2"},
        {"2001:db8::5", "2001:db8::5"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(HTTPWebSocketServer::normalizeRemoteHost(in), out) << in;
}

// The limit is 65536 bytes for the header block, counted without the blank line that ends it. One
// byte more gives 431 whether or not the end of the head has arrived.
TEST_F(HTTPServerTest, HeaderBlockLimit) {
    const std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    // Builds a head whose block is exactly `blockSize` bytes. `head` is 24 bytes long, so 65536
    // takes 65512 fill characters, and the four bytes of the terminator come on top. `blockSize`
    // must not be below `head.size()`, or the unsigned subtraction wraps.
    auto requestWithBlock = [&](size_t blockSize) {
        return head + std::string(blockSize - head.size(), 'a') + "\r\n\r\n";
    };

    EXPECT_THAT(exchange(requestWithBlock(65536)), StartsWith("HTTP/1.1 200 OK\r\n"));
    std::string refused = exchange(requestWithBlock(65537));
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_THAT(refused, HasSubstr("Content-Length: 0\r\n"));
    EXPECT_THAT(refused, HasSubstr("Connection: close\r\n"));
    // The router has seen the 65536-byte request and nothing of the one refused with 431.
    EXPECT_EQ(router->requests().size(), 1u);

    // No terminator yet: refused as soon as more than the limit is buffered.
    LoopbackClient client(port);
    client.send(head + std::string(65537 - head.size(), 'a'));
    EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 431 "));
}

// Walks the values a Content-Length may take: malformed ones get 400, a well-formed one above the
// body limit gets 413, and a few lenient spellings are still read as numbers.
TEST_F(HTTPServerTest, ContentLengthRules) {
    struct Case {
        std::string value;
        std::string expectedStatus;
    };
    // 99999999999999999999 does not fit in 64 bits and counts as malformed, hence 400 and not 413.
    // 52428801 is a valid number one above the 50 MiB limit (50 * 1024 * 1024 = 52428800), hence
    // 413.
    const Case refused[] = {
        {"-1", "400 Bad Request"},
        {"abc", "400 Bad Request"},
        {"", "400 Bad Request"},
        {"1 2", "400 Bad Request"},
        {"++1", "400 Bad Request"},
        {"99999999999999999999", "400 Bad Request"},
        {"52428801", "413 Payload Too Large"},
    };
    for (const auto& c : refused) {
        // No body follows the head, so each refusal has to come from the header value alone; a
        // server that waited for the body would not answer here.
        std::string reply = exchange("POST /x HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n");
        EXPECT_EQ(reply,
                  "HTTP/1.1 " + c.expectedStatus + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            << "content-length \"" << c.value << "\"";
    }
    EXPECT_TRUE(router->requests().empty());

    // The value is pasted right after the colon, so "  12  " has blanks on both sides. A single
    // plus sign is accepted, and "-0" counts as zero although "-1" is refused.
    const std::pair<std::string, std::string> accepted[] = {
        {"  12  ", "hello world!"}, {"+5", "abcde"}, {"-0", ""}};
    for (const auto& [value, body] : accepted)
        EXPECT_THAT(exchange("POST /x HTTP/1.1\r\nContent-Length:" + value + "\r\n\r\n" + body),
                    StartsWith("HTTP/1.1 200 OK"));
    auto requests = router->requests();
    // Asserted before indexing: with fewer recorded requests the lines below would read past the
    // end of the vector.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "hello world!");
    EXPECT_EQ(requests[1].body, "abcde");
    EXPECT_EQ(requests[2].body, "");
}

// Each refused request could be split or routed in two ways by two parsers, for instance a front
// proxy and this server. The test holds the server to refusing them all before the router is
// asked, then shows the near misses that stay accepted.
TEST_F(HTTPServerTest, FieldsTwoReadersCouldTakeDifferentlyAreRefused) {
    // The cases are conflicting lengths, repeated Host lines even when equal, folded lines, bare
    // CR or LF, a NUL, a blank before the colon, a line without a colon, absolute targets with
    // another host, user information or no host, and a CR in the target. The NUL is added as a
    // one-character std::string because inside a literal it would end the conversion to
    // std::string early.
    const std::string refused[] = {
        "POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
        "POST /x HTTP/1.1\r\nContent-Length: 3, 2\r\n\r\nabc",
        "GET /x HTTP/1.1\r\nHost: evil.test\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1\r\n\tfolded\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1" + std::string(1, '\0') + "2\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A : 1\r\n\r\n",
        "GET /x HTTP/1.1\r\nno colon here\r\n\r\n",
        "GET http://evil.test/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET http://user@127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET http:///x HTTP/1.1\r\n\r\n",
        "GET /x\rHost: a HTTP/1.1\r\n\r\n",
        // Repeated lines make one list of codings.
        "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    };
    for (const std::string& request : refused) {
        // The status is derived from the request text: "gzip" occurs just in the transfer-coding
        // case, which is answered with 501, and the other rows expect 400. A new row that mentions
        // gzip would be expected to give 501 as well.
        const std::string status =
            request.find("gzip") == std::string::npos ? "400 Bad Request" : "501 Not Implemented";
        EXPECT_EQ(exchange(request),
                  "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            << request;
    }
    EXPECT_TRUE(router->requests().empty());

    // What clients do send: a repeated equal length, an absolute form naming this Host (which stands as
    // the Host when none came), bytes past ASCII in a value.
    EXPECT_THAT(exchange("POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
                StartsWith("HTTP/1.1 200 OK"));
    // The authority in the target and the Host header are compared without regard to case, so
    // "Host.Test:1" agrees with "host.test:1".
    EXPECT_THAT(exchange("GET http://Host.Test:1/b HTTP/1.1\r\nHost: host.test:1\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
    // There is no Host line here; the authority of the target takes its place, port included, as
    // the last check of this test confirms. The header value also carries two bytes above ASCII
    // and a DEL, which are let through.
    EXPECT_THAT(exchange("GET http://127.0.0.1:9/c HTTP/1.1\r\nX-Name: caf\xc3\xa9\x7f\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
    auto requests = router->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "abc");
    // The router gets the target in origin form, with scheme and authority removed.
    EXPECT_EQ(requests[1].rawTarget, "/b");
    EXPECT_EQ(requests[2].header("host"), "127.0.0.1:9");
}

// Sends a body of exactly the largest accepted size. Nothing may be routed before the final byte
// has arrived.
TEST_F(HTTPServerTest, LargestBodyIsWaitedForAndDelivered) {
    // Bodies above 1 MiB are read just for an authorised head, so without this the reply would be
    // 401.
    router->setAuthorized(true);
    const size_t size = 52428800;
    LoopbackClient client(port);
    client.send("PUT /upload HTTP/1.1\r\ncontent-length: 52428800\r\n\r\n");
    // The last byte travels in a send of its own and differs from the rest. A body delivered one
    // byte short would fail both the size check and the check on `back()`.
    client.send(std::string(size - 1, 'z'));
    client.send("!");
    EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    ASSERT_EQ(router->requests().size(), 1u);
    EXPECT_EQ(router->requests()[0].body.size(), size);
    EXPECT_EQ(router->requests()[0].body.back(), '!');
}

// A coding list with anything besides chunked is answered with 501, and this comes ahead of the
// clash with Content-Length. Plain chunked together with a length gives 400 instead, as the
// malformed cases show.
TEST_F(HTTPServerTest, ChunkedIsNotImplementedEvenWithALength) {
    EXPECT_EQ(
        exchange("POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\nabc"),
        "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(router->requests().empty());
}

// Chunk sizes are hexadecimal, so "A" announces ten bytes. Blanks after a size, extensions after
// ";" and trailer fields are accepted and leave no trace in the body.
TEST_F(HTTPServerTest, ChunkedBodiesAreDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n", "hello, world"},
        {"A \r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
    };
    for (const auto& [chunks, body] : cases) {
        // Each case gets its own connection because the server closes after the reply.
        LoopbackClient client(port);
        client.send("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Byte by byte: every state of the decoder meets the end of the buffer once.
        for (char c : chunks)
            client.send(std::string_view(&c, 1));
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK")) << chunks;
        // Asserted first because `back()` on an empty vector is undefined. The newest entry
        // belongs to this case, since the reply has already been read.
        ASSERT_FALSE(router->requests().empty());
        EXPECT_EQ(router->requests().back().body, body);
    }
    EXPECT_EQ(router->requests().size(), std::size(cases));
}

// Bad framing is answered with 400 and a body that would exceed the limit with 413, in both cases
// as soon as the fault can be seen and without waiting for the rest.
TEST_F(HTTPServerTest, MalformedChunkedBodiesAreRefused) {
    // Authorised up front, so that the huge sizes are judged by the size limit and do not end in a
    // 401.
    router->setAuthorized(true);
    // Hexadecimal 3200000 is 52428800, the body limit, so 3200001 is one byte too many. Twenty F
    // digits overflow 64 bits yet still count as too large, unlike an overflowing Content-Length,
    // which is malformed. The 5000 digits have no line end: the size line is cut off with 400
    // instead of being buffered on and on.
    const std::pair<std::string, std::string> cases[] = {
        {"zz\r\nab\r\n0\r\n\r\n", "400 Bad Request"},
        {"\r\n", "400 Bad Request"},
        {"-1\r\n", "400 Bad Request"},
        {"2\r\nabc\r\n", "400 Bad Request"}, // data longer than its size
        {std::string(5000, '1'), "400 Bad Request"},
        {"FFFFFFFFFFFFFFFFFFFF\r\n", "413 Payload Too Large"},
        {"3200001\r\n", "413 Payload Too Large"}, // one byte above the limit
    };
    for (const auto& [chunks, status] : cases)
        EXPECT_THAT(exchange("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks),
                    StartsWith("HTTP/1.1 " + status + "\r\n"))
            << chunks.substr(0, 40);
    // Two framings at once are refused rather than guessed.
    EXPECT_THAT(
        exchange("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"),
        StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(router->requests().empty());
}

// The authorisation check is made before the body is read, but just for bodies above 1 MiB
// (1048576 bytes). Smaller ones go to the router unchecked, which then decides for itself.
TEST_F(HTTPServerTest, LargeBodyOfAnUnauthorisedHeadIsRefusedBeforeItIsRead) {
    const std::string unauthorized =
        "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
        "Content-Length: 70\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
        "{\"error\":{\"message\":\"Unauthorized: invalid or missing pairing token\"}}";
    // Only the head is sent: the answer cannot depend on the body.
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"), unauthorized);
    // A chunked head announces no total, so the check comes when a chunk size takes the body over
    // the threshold. Hexadecimal 100001 is 1048577, one byte above 1 MiB, and the refusal arrives
    // although no chunk data was sent.
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n"), unauthorized);
    EXPECT_TRUE(router->requests().empty());

    // Up to 1 MiB is read without the check, so the router's public routes still see their bodies.
    EXPECT_THAT(exchange("POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'a')),
                StartsWith("HTTP/1.1 200 OK"));
    // From here on the same sizes that were refused above must be read in full and delivered.
    router->setAuthorized(true);
    EXPECT_THAT(exchange("POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, 'b')),
                StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(exchange("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                         std::string(0x100001, 'c') + "\r\n0\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
    // Index 0 is the 1 MiB body sent without authorisation; 1 and 2 are the larger ones, with a
    // length and chunked. The two refused heads left no entry.
    auto requests = router->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body.size(), 1048577u);
    EXPECT_EQ(requests[2].body, std::string(0x100001, 'c'));
}

// The interim 100 must come after the size and authorisation checks and before the body. A client
// that waits for it would otherwise either stall or send a body that is then refused.
TEST_F(HTTPServerTest, ExpectContinueIsAnsweredOnceTheHeadPassesItsChecks) {
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        LoopbackClient client(port);
        client.send("PUT /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
        // Reads just the interim reply, since the connection stays open, and the body is sent
        // after it has arrived. The expectation is recognised in either case: here it is spelled
        // "100-Continue".
        EXPECT_EQ(client.readExactly(kContinue.size()), kContinue);
        client.send("hello");
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
    // Refused heads get their refusal, never a 100.
    EXPECT_THAT(exchange("PUT /up HTTP/1.1\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n"),
                StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    // The router has not authorised anyone yet, but the answer is 413 and not 401: the hard limit
    // on the size is checked before authorisation.
    EXPECT_THAT(exchange("PUT /up HTTP/1.1\r\nContent-Length: 52428801\r\nExpect: 100-continue\r\n\r\n"),
                StartsWith("HTTP/1.1 413 "));
    router->setAuthorized(true);
    {
        LoopbackClient client(port);
        client.send("PUT /up HTTP/1.1\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client.readExactly(kContinue.size()), kContinue);
        client.send(std::string(1048577, 'x'));
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
    // No body, no 100.
    EXPECT_THAT(exchange("GET /none HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
    // The five-byte upload, the large authorised upload and the GET were routed; the two refused
    // heads were not.
    EXPECT_EQ(router->requests().size(), 3u);
    EXPECT_EQ(router->requests()[0].body, "hello");
}

// The router needs no HEAD handling of its own, as it sees a GET. The reply keeps the
// Content-Length of 2 that the GET would have had, and the two bytes themselves are left out.
TEST_F(HTTPServerTest, HeadIsRoutedAsGetAndAnsweredWithoutTheBody) {
    EXPECT_EQ(exchange("HEAD /health HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n");
    ASSERT_EQ(router->requests().size(), 1u);
    EXPECT_EQ(router->requests()[0].method, "GET");
}

// A file of `size` bytes in a fresh temporary folder: a pattern of its offsets, so a piece sent twice,
// skipped or out of order shows; sparse (zeros) when `sparse`.
std::filesystem::path makeBodyFile(const std::filesystem::path& folder, size_t size, bool sparse = false) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "body.bin";
    // Opening for writing creates the file or empties an old one. That has to come before
    // resize_file, which needs an existing file.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (sparse) {
        // Extends the file without writing data, so a size of hundreds of megabytes costs next to
        // no time or disk space where the file system supports holes. Nothing has been written
        // through `f`, so closing it does not alter the size.
        std::filesystem::resize_file(path, size);
    } else {
        // Each 8-byte word holds its own index, padded with dots: offset 0 gives "0.......",
        // offset 80 gives "10......". The modulus keeps the index to seven digits, so a word has
        // at least one dot, and the pattern repeats only after 80,000,000 bytes. The last word is
        // cut to the bytes that remain.
        for (size_t at = 0; at < size; at += 8) {
            const std::string word = std::to_string(at / 8 % 10000000);
            std::fwrite((word + std::string(8, '.')).data(), 1, std::min<size_t>(8, size - at), f);
        }
    }
    std::fclose(f);
    return path;
}

// A file reply has to match the file byte for byte, with its length announced in the head. HEAD
// gets the same head, with the length of the file and no body.
TEST_F(HTTPServerTest, AFileBodyGoesOutWholeFromDiskAndHeadGetsItsLengthOnly) {
    // The listening port is part of the folder name, which keeps test processes running side by
    // side out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("zerva-file-body-" + std::to_string(port));
    // 6 MiB plus 13 bytes: too much for a single small write, and not a multiple of 8, so a last
    // partial piece has to be sent as well.
    const auto path = makeBodyFile(folder, (6 << 20) + 13);
    std::string expected;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        expected.resize(std::filesystem::file_size(path));
        ASSERT_EQ(std::fread(expected.data(), 1, expected.size(), f), expected.size());
        std::fclose(f);
    }
    // The handler opens the file afresh for each request. It captures `path` by reference, so
    // `path` must stay in scope for as long as requests are sent.
    router->setHTTPHandler([&](const HTTPRequestData&) {
        return HTTPResponseKind::file(200, "OK", {{"Content-Type", "application/octet-stream"}},
                                      OpenFile::openRegular(path).value());
    });
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(expected.size()) +
        "\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string got = exchange("GET /file HTTP/1.1\r\n\r\n");
    // The sizes are asserted first, so a truncated reply ends the test before any content is
    // compared.
    ASSERT_EQ(got.size(), head.size() + expected.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    // Compared to a bool on purpose: EXPECT_EQ would print both multi-megabyte strings when they
    // differ.
    EXPECT_TRUE(got.compare(head.size(), std::string::npos, expected) == 0)
        << "the body differs from the file";
    EXPECT_EQ(exchange("HEAD /file HTTP/1.1\r\n\r\n"), head);
    std::filesystem::remove_all(folder);
}

// An open file must not outlive its download. The first round has a peer that stays connected and
// stops reading, the second one that closes its socket; in both the server has to drop its
// reference to the file.
TEST_F(HTTPServerTest, AFileBodyWhosePeerStopsReadingIsLetGoAndOneWhosePeerLeavesToo) {
    // As in zervad and the app, which ignore SIGPIPE: a peer that leaves mid-body must cost an error only.
    std::signal(SIGPIPE, SIG_IGN);
    // The stall limit is far below the 20 seconds that eventuallyHolds allows, so the first round
    // measures the time-out and not the patience of the test.
    startServer({.sendStallTimeout = 200ms});
    const auto folder = std::filesystem::temp_directory_path() / ("zerva-file-stall-" + std::to_string(port));
    const auto path = makeBodyFile(folder, size_t(256) << 20, true); // far more than the sockets hold
    std::mutex m;
    // A weak pointer, so the test watches the file without keeping it open. The mutex is needed
    // because the handler sets it on a server thread while the test reads it.
    std::weak_ptr<const OpenFile> sent;
    router->setHTTPHandler([&](const HTTPRequestData&) {
        auto file = OpenFile::openRegular(path).value();
        std::lock_guard lock(m);
        // Recorded before the file is moved into the reply, after which `file` is empty. From then
        // on the reply holds the reference that counts.
        sent = file;
        return HTTPResponseKind::file(200, "OK", {}, std::move(file));
    });
    // Also true before any file has been recorded, and in the second round while the entry of the
    // first is still there. That is why each round first sees the file alive.
    auto released = [&] {
        std::lock_guard lock(m);
        return sent.expired();
    };
    for (bool leaves : {false, true}) {
        {
            LoopbackClient client(port);
            client.send("GET /file HTTP/1.1\r\n\r\n");
            // Reading the head shows that the reply has begun. The client reads no further, so the
            // body soon fills the socket buffers and sending stalls.
            ASSERT_TRUE(client.readUntil("\r\n\r\n")) << leaves;
            ASSERT_TRUE(eventuallyHolds([&] {
                std::lock_guard lock(m);
                return !sent.expired();
            })) << leaves;
            if (!leaves) { // the peer keeps its socket open and reads nothing more
                EXPECT_TRUE(eventuallyHolds(released)) << "a stalled download still holds its file";
                // The client is still in scope while `released` is polled, so the release comes
                // from the stall limit and not from a closed socket. Its destructor runs when the
                // loop goes on.
                continue;
            }
        } // the peer closes with the body half sent
        EXPECT_TRUE(eventuallyHolds(released)) << "a download whose peer left still holds its file";
    }
    std::filesystem::remove_all(folder);
}

TEST_F(HTTPServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:18787/health?x=1", "/health?x=1"},
        {"HTTPS://host", "/"},
        {"http://host?q=1", "/?q=1"},
        {"/plain", "/plain"},
    };
    for (const auto& [target, origin] : cases) {
        EXPECT_THAT(exchange("GET " + target + " HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK")) << target;
        // The router keeps its requests across the cases, so the newest entry is the one to
        // compare.
        EXPECT_EQ(router->requests().back().rawTarget, origin) << target;
    }
    EXPECT_EQ(router->requests()[0].path, "/health");
}

// Two limits are tested: one for the time to complete a head, the other for the gap between pieces
// of a body. A connection that hits either is told so with a 408 before it is closed.
TEST_F(HTTPServerTest, IncompleteHeadsAndStalledBodiesTimeOut) {
    startServer({.headTimeout = 300ms, .bodyIdleTimeout = 300ms});
    const std::string timedOut =
        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // The partials stop at four points: before the first byte, inside the request line, seven
    // bytes short of a body with a length, and three bytes short of the end of a chunk. A peer
    // that connects and says nothing gets the 408 too.
    for (std::string partial : {"", "GET / HT", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
        LoopbackClient client(port);
        client.send(partial);
        EXPECT_EQ(client.readUntilClosed(), timedOut) << partial;
    }
    // A body that keeps coming, slower in all than the time-out, is waited for.
    LoopbackClient client(port);
    client.send("POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
    // Twelve bytes at 60 ms each take at least 720 ms, more than twice the idle limit of 300 ms.
    // The request succeeds because the limit starts again with each byte.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(60ms); // a slow client, not a wait for the server
        client.send("b");
    }
    EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(router->requests().size(), 1u);
}

// Limits on idleness alone can be dodged by sending a little at a time. The total limits end such
// a connection, except for the body of an authorised caller.
TEST_F(HTTPServerTest, TrickledBodiesAndRepeatedPreflightsMeetTheirTotalLimits) {
    startServer(
        {.lingerTimeout = 200ms, .headTimeout = 400ms, .bodyIdleTimeout = 300ms, .bodyTotalTimeout = 600ms});
    const std::string timedOut =
        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Never idle as long as the idle limit, never complete: the total limit ends it.
    LoopbackClient body(port);
    // A byte every 60 ms stays well inside the 300 ms idle limit, while thirty bytes would need
    // 1.8 s against a total of 600 ms. The loop also ends when a send fails because the server has
    // closed.
    body.send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 30 && body.send("b"); ++i)
        std::this_thread::sleep_for(60ms); // a slow client, not a wait for the server
    EXPECT_EQ(body.readUntilClosed(), timedOut);

    // Preflights answered one after another do not buy the next head more time: the connection closes
    // long before the last of thirty would have been sent.
    LoopbackClient preflights(port);
    // Thirty preflights 100 ms apart would take 3 s, and the limit for a head is 400 ms. Were the
    // limit restarted by each answered preflight, all thirty would be answered.
    for (int i = 0; i < 30 && preflights.send("OPTIONS / HTTP/1.1\r\n\r\n"); ++i)
        std::this_thread::sleep_for(100ms);
    std::string replies = preflights.readUntilClosed();
    EXPECT_THAT(replies, StartsWith("HTTP/1.1 204"));
    // The 408 has to be the last thing on the connection, after the preflight replies that were
    // already sent.
    EXPECT_THAT(replies, EndsWith(timedOut));
    size_t answered = 0;
    for (size_t at = replies.find("HTTP/1.1 204"); at != std::string::npos;
         at = replies.find("HTTP/1.1 204", at + 1))
        ++answered;
    EXPECT_LT(answered, 30u);
    EXPECT_TRUE(router->requests().empty());

    // A signed-in caller's body is held by the idle limit only.
    router->setAuthorized(true);
    LoopbackClient signedIn(port);
    signedIn.send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(60ms); // 1.2 s in all, twice the total limit
        signedIn.send("b");
    }
    EXPECT_THAT(signedIn.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(router->requests().size(), 1u);
}

// The rows fit this rule: the descriptor limit less a reserve of 256, or less half the limit when
// that is smaller, capped by the configured number and at least 1. A limit of 1024 gives 768, 512
// gives 256, 100 gives 50, and 1280 leaves room for all 1024. A limit of 0 leaves the configured
// number as it is.
TEST(HTTPWebSocketServerCap, StaysBelowTheDescriptorLimitWithAReserve) {
    const struct {
        size_t configured;
        uint64_t limit;
        size_t cap;
    } rows[] = {{1024, 0, 1024}, {1024, 1024, 768}, {1024, 1 << 20, 1024}, {1024, 512, 256},
                {1024, 100, 50}, {1024, 1, 1},      {4, 1024, 4},          {1024, 1280, 1024}};
    for (const auto& row : rows)
        EXPECT_EQ(HTTPWebSocketServer::connectionCap(row.configured, row.limit), row.cap)
            << row.configured << " " << row.limit;
}

// Two caps work differently. Past the cap of a single address the newcomer is refused; when the
// total runs short, the newcomer is let in and the oldest connection with an unfinished head is
// sent the 503.
TEST_F(HTTPServerTest, ConnectionsPastThePeerCapGet503AndTheTotalEvictsTheOldestHalfHead) {
    startServer({.maxConnections = 4, .maxConnectionsPerPeer = 2});
    const std::string unavailable =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Held open: each has sent half a head.
    std::vector<std::unique_ptr<LoopbackClient>> held;
    // Opens a connection from the given loopback address and leaves its head unfinished. The
    // clients are kept in `held` because destroying one would close its socket and free the slot.
    auto hold = [&](const char* source) {
        held.push_back(std::make_unique<LoopbackClient>(port, false, source));
        held.back()->send("GET / HT");
    };
    hold("127.0.0.1");
    hold("127.0.0.1");
    {
        LoopbackClient third(port, false, "127.0.0.1");
        EXPECT_EQ(third.readUntilClosed(), unavailable);
    }
    // Three of four is all that callers who have not signed in get; the fourth connection takes the
    // place of the oldest that has not finished its head.
    hold("127.0.0.2");
    {
        LoopbackClient fresh(port, false, "127.0.0.4");
        fresh.send("GET /fresh HTTP/1.1\r\n\r\n");
        EXPECT_THAT(fresh.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    }
    // The first held connection is the oldest, so it is the one that made way for the fresh peer.
    EXPECT_EQ(held[0]->readUntilClosed(), unavailable);
    // Completes "GET / HT" to a full request line, which shows that the second connection was
    // spared and still works.
    held[1]->send("TP/1.1\r\n\r\n");
    EXPECT_THAT(held[1]->readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
    // A slot that frees up is given again to the peer that was at its cap.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string reply;
    // The server gives the slots back in its own time, so the request is repeated while the answer
    // is 503, for up to ten seconds.
    do {
        LoopbackClient again(port, false, "127.0.0.1");
        again.send("GET /again HTTP/1.1\r\n\r\n");
        reply = again.readUntilClosed();
    } while (reply == unavailable && std::chrono::steady_clock::now() < deadline);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));
}

// Peers that send half a head and reconnect the moment they are closed, from more addresses than the
// total has room for: a fresh address is still answered, every time.
TEST_F(HTTPServerTest, AFloodOfHalfHeadsNeverKeepsAFreshPeerOut) {
    // The peers want 5 * 16 = 80 connections and the total is 64, so slots stay contested. Each
    // flooding address keeps within its own cap of 16, which leaves eviction by the total as the
    // thing under test.
    startServer({.headTimeout = 300ms, .maxConnections = 64, .maxConnectionsPerPeer = 16});
    constexpr int kPeers = 5; // 80 connections wanted, 64 in all
    constexpr int kPerPeer = 16;
    std::atomic<bool> stop{false};
    std::atomic<size_t> floodConnections{0};
    // Uses raw sockets, as the flood has to poll many descriptors from one thread. It binds to the
    // given source address with port 0, so that the kernel picks the port and the server sees a
    // separate peer. Returns a descriptor the caller has to close, or -1 when any step fails, a
    // partial send of the 14 bytes included.
    auto connectHalfHead = [this](const std::string& source) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
            ::send(fd, "GET /health HT", 14, MSG_NOSIGNAL) != 14) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<std::thread> flood;
    // One thread per address. Each holds its own copy of `source`, because `peer` changes and goes
    // out of scope while the threads run.
    for (int peer = 0; peer < kPeers; ++peer)
        flood.emplace_back([&, source = "127.0.0." + std::to_string(2 + peer)] {
            std::vector<pollfd> sockets;
            for (int i = 0; i < kPerPeer; ++i)
                sockets.push_back({connectHalfHead(source), POLLIN, 0});
            // The 50 ms bound on poll lets a thread notice `stop` even when none of its sockets
            // has any news.
            while (!stop) {
                ::poll(sockets.data(), sockets.size(), 50);
                for (pollfd& socket : sockets) {
                    // A quiet, open socket is left alone. A negative descriptor marks a failed
                    // connect: poll ignores such entries, so they skip this test and are tried
                    // again below.
                    if (socket.fd >= 0 && !(socket.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    char scratch[512];
                    // Bytes that arrive, such as the text of a 503 or 408, are discarded and the
                    // socket is kept for another pass. The end of the stream or an error leads on
                    // to the reconnect.
                    if (socket.fd >= 0 && ::recv(socket.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0)
                        continue;
                    if (socket.fd >= 0) ::close(socket.fd);
                    socket.fd = connectHalfHead(source); // at once, as soon as it is closed or refused
                    // The old events belong to the closed socket and must not be read as news
                    // about the new one.
                    socket.revents = 0;
                    // Relaxed order is enough, as this is just a tally and no other data is
                    // published through it.
                    floodConnections.fetch_add(1, std::memory_order_relaxed);
                }
            }
            for (const pollfd& socket : sockets)
                if (socket.fd >= 0) ::close(socket.fd);
        });
    // The flood has filled the total and churns.
    const auto floodDeadline = std::chrono::steady_clock::now() + 20s;
    // The counter leaves out the first 80 connections and rises with each reconnect, so 200 means
    // that evictions and time-outs are well under way before the fresh peer tries.
    while (floodConnections < 200 && std::chrono::steady_clock::now() < floodDeadline)
        std::this_thread::sleep_for(10ms);
    // EXPECT and not ASSERT: returning here would destroy threads that have not been joined, which
    // terminates the process.
    EXPECT_GE(floodConnections.load(), 200u);

    size_t refusals = 0;
    for (int round = 0; round < 10; ++round) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string reply;
        // A fresh connection may itself be evicted before its head has been read, so a round
        // repeats until it gets a 200 or ten seconds are over. Just the 503 answers are tallied.
        do {
            LoopbackClient fresh(port, false, "127.0.0.100");
            fresh.send("GET /health HTTP/1.1\r\n\r\n");
            reply = fresh.readUntilClosed();
            if (reply.starts_with("HTTP/1.1 503")) ++refusals;
        } while (!reply.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < deadline);
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << "round " << round;
    }
    // Set before the joins, since the flood threads loop until they see it. They close their own
    // sockets on the way out.
    stop = true;
    for (auto& thread : flood)
        thread.join();
    // Admitted at once, bar a rare eviction before the head was read.
    EXPECT_LT(refusals, 5u);
}

TEST_F(HTTPServerTest, APeerThatReconnectsOnTheCloseIsAdmitted) {
    // The closed connection's slot is given back before its peer can see the end of the reply.
    startServer({.maxConnectionsPerPeer = 1});
    // With room for one connection per address, each round depends on the slot of the round
    // before. Many rounds are run because giving the slot back too late would show as a 503 just
    // now and then.
    for (int i = 0; i < 300; ++i)
        ASSERT_THAT(exchange("GET /again HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK")) << "round " << i;
}

TEST_F(HTTPServerTest, RefusalSurvivesUnreadBody) {
    // The refusal comes while much of the body is still unread; the reply must not be lost to a reset.
    LoopbackClient client(port);
    // 99999999 is above the 52428800 limit, so the head alone decides the answer while 4 MiB of
    // body are on the way. Closing a TCP socket with unread data can reset the connection and
    // destroy a reply still in transit.
    client.send("POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n" + std::string(4 << 20, 'b'));
    // Reads no further than the end of the head. A lost reply becomes an empty string here and
    // fails the match, instead of accessing an empty optional.
    EXPECT_THAT(client.readUntil("\r\n\r\n").value_or(""), StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
}

// A preflight is the one reply here after which the connection goes on: it has no Connection
// header, and the next request is served as if it were the first.
TEST_F(HTTPServerTest, PreflightThenRequestOnTheSameConnection) {
    const std::string preflight =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization, X-Zerva-Agent, X-Zerva-Target\r\n"
        "Content-Length: 0\r\n\r\n";
    LoopbackClient client(port);
    client.send("OPTIONS /api/x HTTP/1.1\r\nOrigin: y\r\n\r\n");
    // Reads by length, since waiting for the close would block: the server is waiting for the next
    // request.
    EXPECT_EQ(client.readExactly(preflight.size()), preflight); // answered while the connection stays open
    client.send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readUntilClosed(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(router->requests().size(), 1u); // the router never sees a preflight
    EXPECT_EQ(router->requests()[0].path, "/after");

    // Pipelined behind a preflight in one write.
    EXPECT_EQ(exchange("OPTIONS / HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n"),
              preflight + "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
}

// Two requests arrive in one write. The first is answered and the connection closes; unlike a
// request behind a preflight, the second is dropped unread by the router.
TEST_F(HTTPServerTest, OnlyTheFirstOfTwoRequestsIsAnswered) {
    std::string reply = exchange("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1u);
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return !r.requests_.empty(); }));
    EXPECT_EQ(router->requests().size(), 1u);
    EXPECT_EQ(router->requests()[0].path, "/one");
}

// Just the exact spelling "Connection" replaces the header the server adds by itself. A route that
// sets "connection" in lower case gets both lines in the reply.
TEST_F(HTTPServerTest, ConnectionHeaderOfTheRouterIsKept) {
    router->setHTTPHandler([](const HTTPRequestData& request) {
        HTTPHeaderMap headers{{"Content-Length", "0"}};
        if (request.path == "/upper")
            headers["Connection"] = "keep-alive";
        else
            headers["connection"] = "x";
        return HTTPResponseKind::buffered(418, "Error", headers, "");
    });
    std::string upper = exchange("GET /upper HTTP/1.1\r\n\r\n");
    // The needle leaves out the first letter, so that either spelling would be counted.
    EXPECT_EQ(countOf(upper, "onnection:"), 1u);
    EXPECT_THAT(upper, HasSubstr("Connection: keep-alive\r\n"));
    std::string lower = exchange("GET /lower HTTP/1.1\r\n\r\n");
    EXPECT_THAT(lower, StartsWith("HTTP/1.1 418 Error\r\n"));
    EXPECT_THAT(lower, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(lower, HasSubstr("connection: x\r\n"));
}

// An exception from a route becomes an empty 500 on that connection. It must not reach the
// server's threads, where it would end the process, and the second request shows that they go on.
TEST_F(HTTPServerTest, ThrowingRouteGetsA500AndTheServerRunsOn) {
    router->setHTTPHandler([](const HTTPRequestData& request) -> HTTPResponseKind {
        if (request.path == "/throw") throw std::runtime_error("route bug");
        return TestRouter::ok();
    });
    EXPECT_EQ(exchange("GET /throw HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(exchange("GET /fine HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(HTTPServerTest, BadRequestLinesCloseWithoutReply) {
    // The lines lack a target, are blank or empty, or hold a byte outside ASCII in the target.
    // Unlike a faulty header, a faulty request line gets no status at all, just a close.
    const std::string bad[] = {"GET\r\n\r\n", "   \r\n\r\n", "\r\n\r\n",
                               std::string("GET /\xff HTTP/1.1\r\n\r\n")};
    for (const auto& request : bad) {
        LoopbackClient client(port);
        client.send(request);
        EXPECT_TRUE(client.closesWithoutMoreBytes()) << request;
    }
    EXPECT_TRUE(router->requests().empty());
}

// Many clients shut down their sending side right after the request. That end of stream must not
// be taken for a peer that has gone while a routed answer is being made.
TEST_F(HTTPServerTest, PeerThatEndsItsSideStillGetsItsReply) {
    // Request and end of stream in one segment, against a route that answers at once and one that takes a
    // moment: the end of stream comes before and after the answer, and neither order loses it.
    std::atomic<bool> slow = false;
    // The handler runs on a server thread, which is why `slow` is atomic. Odd rounds wait 20 ms,
    // so the end of stream arrives before the answer; even rounds answer at once.
    router->setHTTPHandler([&](const HTTPRequestData&) {
        if (slow) std::this_thread::sleep_for(20ms);
        return TestRouter::ok();
    });
    for (int i = 0; i < 40; ++i) {
        slow = i % 2 == 1;
        LoopbackClient client(port);
        // Has to come before the send: without the cork, the request would leave in a segment of
        // its own, ahead of the end of stream.
        client.cork();
        client.send("GET / HTTP/1.1\r\n\r\n");
        client.shutdownWrite();
        EXPECT_EQ(client.readUntilClosed(),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
            << "round " << i;
    }

    // A refusal is not a routed answer: it still reaches a peer that has ended its side.
    LoopbackClient refused(port);
    refused.cork();
    refused.send("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
    refused.shutdownWrite();
    EXPECT_THAT(refused.readUntilClosed(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

// With a single I/O thread both connections share one loop, so the fast reply proves that a
// blocked route occupies a worker and not the loop.
TEST_F(HTTPServerTest, SlowRouteDoesNotHoldOtherConnections) {
    startServer({.ioThreads = 1, .workerThreads = 4});
    std::latch release(1);
    router->setHTTPHandler([&](const HTTPRequestData& request) {
        if (request.path == "/slow") release.wait();
        return TestRouter::ok(request.path);
    });
    LoopbackClient slow(port);
    slow.send("GET /slow HTTP/1.1\r\n\r\n");
    // Waits until the slow request has reached the router. Otherwise the fast one might overtake
    // it and the test would prove nothing.
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return !r.requests_.empty(); }));
    EXPECT_THAT(exchange("GET /fast HTTP/1.1\r\n\r\n"), HasSubstr("\r\n\r\n/fast"));
    // The slow route stays blocked until this point, after the fast reply has been read in full.
    release.count_down();
    EXPECT_THAT(slow.readUntilClosed(), HasSubstr("\r\n\r\n/slow"));
}

// ---- event streams ----

class EventStreamTest : public ServerFixture {
protected:
    // Each request gets an event stream whose producer is handed over to the test, which then
    // feeds, finishes or observes it. A later request replaces the producer and the watch of the
    // earlier one.
    void SetUp() override {
        ServerFixture::SetUp();
        router->setHTTPHandler([this](const HTTPRequestData&) {
            auto [stream, producer] = SSEChunkStream::make();
            {
                std::lock_guard lock(producerMutex);
                // Registered before the producer is moved away; the token refers to the shared
                // stop state, so the watch goes on working after the move. The callback must not
                // lock `producerMutex`: it runs at once if a stop has already been requested, and
                // the lock is held here.
                cancelWatch.emplace(producer.stopToken(), [this] { cancellations.add(); });
                this->producer = std::move(producer);
            }
            return HTTPResponseKind::sse(404, {{"Content-Type", "text/event-stream"}}, stream);
        });
    }
    // The base class goes first, so a cancellation during its teardown can still be counted. The
    // watch is then removed by hand: `cancellations` is declared after it and so is destroyed
    // before it, and a late callback would touch a dead counter.
    void TearDown() override {
        ServerFixture::TearDown();
        std::lock_guard lock(producerMutex);
        cancelWatch.reset();
    }

    // Guards `producer` and `cancelWatch`, which the handler sets on a server thread and the tests
    // use from their own.
    std::mutex producerMutex;
    SSEChunkStream::Producer producer;
    // Optional because a stop_callback can be neither moved nor assigned; emplace destroys the old
    // one and builds the new one in place.
    std::optional<std::stop_callback<std::function<void()>>> cancelWatch;
    Counter cancellations;
};

TEST_F(EventStreamTest, StatusLineAndChunksAsProduced) {
    LoopbackClient client(port);
    client.send("GET /events HTTP/1.1\r\n\r\n");
    // An event stream has the reason "OK" whatever its code, and neither Content-Length nor
    // Connection, as its length is not known. The code 404 shows that the route's status is passed
    // on.
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 404 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    const std::string chunks[] = {"data: one\n\n", ": keep-alive\n\n", "event: x\r\ndata: \xe4\xb8\xad\n\n"};
    // The head has been read, so the handler has returned and `producer` is set; no further wait
    // is needed.
    for (const auto& chunk : chunks) {
        std::lock_guard lock(producerMutex);
        EXPECT_TRUE(producer.send(chunk));
    }
    // The pieces may arrive split or joined, so they are read as one run of the total length. The
    // stream itself stays open.
    EXPECT_EQ(client.readExactly(chunks[0].size() + chunks[1].size() + chunks[2].size()),
              chunks[0] + chunks[1] + chunks[2]);
    // Bytes from the client during a stream must neither end it nor be taken for a new request.
    client.send("ignored while streaming");
    {
        std::lock_guard lock(producerMutex);
        producer.send("data: last\n\n");
        producer.finish();
    }
    EXPECT_EQ(client.readUntilClosed(), "data: last\n\n");
    // The server is destroyed before the count is read, so a cancellation raised during its
    // shutdown would be caught too.
    server.reset();
    EXPECT_EQ(cancellations.value(), 0); // a stream its producer ended is not cancelled
}

TEST_F(EventStreamTest, ClientLeavingCancelsTheProducerOnce) {
    {
        LoopbackClient client(port);
        client.send("GET /events HTTP/1.1\r\n\r\n");
        // Waits for the head before leaving, so that the stream is running by then. The end of the
        // scope closes the socket.
        client.readUntil("\r\n\r\n");
    }
    ASSERT_TRUE(cancellations.waitFor(1));
    {
        std::lock_guard lock(producerMutex);
        // Once cancelled, the producer learns from the return value that its data goes nowhere.
        EXPECT_FALSE(producer.send("data: late\n\n"));
        EXPECT_TRUE(producer.cancelled());
    }
    server->stop();
    // Stopping and destroying the server after the peer has left must not cancel the same stream a
    // second time.
    server.reset();
    EXPECT_EQ(cancellations.value(), 1);
}

// ---- deferred replies ----

class DeferredReplyTest : public ServerFixture {
protected:
    // Just "/later" is deferred; other paths are answered at once, which lets a test check that a
    // pending reply does not block the server.
    void SetUp() override {
        ServerFixture::SetUp();
        router->setHTTPHandler([this](const HTTPRequestData& request) {
            if (request.path != "/later") return TestRouter::ok(request.path);
            auto [reply, promise] = DeferredHTTPResponse::make();
            {
                std::lock_guard lock(promiseMutex);
                // The watch is tied to the promise's stop state and outlives the move on the next
                // line.
                cancelWatch.emplace(promise.stopToken(), [this] { cancellations.add(); });
                this->promise = std::move(promise);
            }
            // Raised after the lock is released and the promise is stored, so a test that waits
            // for the count can use `promise` straight away.
            promised.add();
            return HTTPResponseKind::deferred(reply);
        });
    }
    void TearDown() override {
        ServerFixture::TearDown();
        std::lock_guard lock(promiseMutex);
        cancelWatch.reset();
        // Drops a promise that a test left unanswered, so none is carried past the end of the
        // test.
        promise = {};
    }
    // Runs `fn` on the stored promise with the mutex held, so `fn` must not call withPromise
    // again.
    template <typename F> void withPromise(F&& fn) {
        std::lock_guard lock(promiseMutex);
        fn(promise);
    }

    std::mutex promiseMutex;
    DeferredHTTPResponse::Promise promise;
    std::optional<std::stop_callback<std::function<void()>>> cancelWatch;
    Counter cancellations;
    Counter promised; // raised once the route holds its promise
};

TEST_F(DeferredReplyTest, AnswerGivenLaterFromAnotherThreadIsWritten) {
    LoopbackClient client(port);
    client.send("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(promised.waitFor(1));
    EXPECT_THAT(exchange("GET /other HTTP/1.1\r\n\r\n"), HasSubstr("\r\n\r\n/other"));
    // The promise is fulfilled on a thread the server does not own. The join makes sure the call
    // has returned before the reply is read.
    std::thread([&] { withPromise([](auto& p) { EXPECT_TRUE(p.fulfill(TestRouter::ok("late"))); }); }).join();
    EXPECT_THAT(client.readUntilClosed(), HasSubstr("\r\n\r\nlate"));
    // A promise accepts one answer; the second is turned down and the caller is told by the return
    // value.
    withPromise([](auto& p) { EXPECT_FALSE(p.fulfill(TestRouter::ok("twice"))); });
    EXPECT_EQ(cancellations.value(), 0);
}

TEST_F(DeferredReplyTest, DroppedPromiseAnswers500) {
    LoopbackClient client(port);
    client.send("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(promised.waitFor(1));
    // Assigning an empty promise destroys the one the route made. Its peer must get an answer even
    // so, and not wait for ever.
    withPromise([](auto& p) { p = {}; });
    EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
}

TEST_F(DeferredReplyTest, PeerLeavingCancelsThePendingReply) {
    // Gone entirely, or only its sending side: while a deferred answer is pending, both mean it has left.
    size_t round = 0;
    for (bool halfClose : {false, true}) {
        ++round;
        LoopbackClient client(port);
        client.send("GET /later HTTP/1.1\r\n\r\n");
        // The counters are not reset between the rounds, so round n waits for a total of n.
        ASSERT_TRUE(promised.waitFor(static_cast<int>(round)));
        if (halfClose) {
            client.shutdownWrite();
            // A half-closed peer could still read, but gets no reply, just the close. For a route
            // that answers directly the opposite holds: there a half-closed peer still receives
            // its answer.
            EXPECT_TRUE(client.closesWithoutMoreBytes());
        } else {
            client.closeNow();
        }
        ASSERT_TRUE(cancellations.waitFor(static_cast<int>(round))) << "half-close " << halfClose;
        withPromise([](auto& p) {
            EXPECT_TRUE(p.cancelled());
            EXPECT_FALSE(p.fulfill(TestRouter::ok("too late")));
        });
    }
}

TEST_F(DeferredReplyTest, ServerStopCancelsTheProducerOnce) {
    LoopbackClient client(port);
    client.send("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(promised.waitFor(1));
    // Stopping the server cancels a reply that is still pending, and destroying it afterwards must
    // not do so again, as the final count shows.
    server->stop();
    ASSERT_TRUE(cancellations.waitFor(1));
    withPromise([](auto& p) {
        EXPECT_TRUE(p.cancelled());
        EXPECT_FALSE(p.fulfill(TestRouter::ok("gone")));
    });
    server.reset();
    EXPECT_EQ(cancellations.value(), 1);
}

// A loop held up past the destructor's two-second bound never runs its connections' close, and the loop's
// pending write handlers are dropped with it: nothing may keep the connection, or its router, alive then.
TEST(ServerShutdown, AConnectionWithAWriteInFlightIsReleasedWhenItsLoopIsGivenUp) {
    // Answering at once keeps the route on the connection's own loop, so the sleep below blocks
    // the loop itself and not a worker.
    struct QuickRouter : TestRouter {
        bool answersAtOnce(const HTTPRequestData&) override { return true; } // both routes run on the loop
    };
    auto router = std::make_shared<QuickRouter>();
    router->setHTTPHandler([](const HTTPRequestData& request) {
        // 2500 ms is longer than the two seconds the destructor waits, so the loop is given up
        // while it is still held.
        if (request.path == "/hold") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return TestRouter::ok(std::string(request.path == "/big" ? 64u << 20 : 2u, 'x'));
    });
    // One I/O thread puts both connections on the same loop, so the one being held also has the
    // unfinished write.
    auto server = makeHTTPWebSocketServer(router, {.ioThreads = 1, .workerThreads = 1});
    server->start(0);
    ASSERT_TRUE(server->isRunning());
    LoopbackClient reader(server->boundPort()); // asks for more than the socket buffers hold, reads nothing
    reader.send("GET /big HTTP/1.1\r\n\r\n");
    // The big request must be in before the holding one is sent. In the other order the loop would
    // sleep before the write had begun.
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.requests_.size() == 1; }));
    LoopbackClient holder(server->boundPort());
    holder.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.requests_.size() == 2; }));
    server.reset();
    // The one owner left is this test's own pointer. A higher count would mean that a connection
    // or a dropped handler still refers to the router.
    EXPECT_EQ(router.use_count(), 1);
}

// ---- listener ----

TEST_F(HTTPServerTest, StatusReportsAndLogLines) {
    // Each start reports a stopped state first and then its outcome, so the fixture's start has
    // left two entries.
    EXPECT_EQ(statusesSoFar(), (std::vector<Status>{{false, std::nullopt}, {true, std::nullopt}}));
    auto logs = router->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, PylonLogEntry::Level::success);
    EXPECT_EQ(logs[0].source, "Server");
    EXPECT_EQ(logs[0].message, "网关已启动，监听端口 :" + std::to_string(port));

    // Stopping twice is allowed. After both calls there are four reports in all, the last a plain
    // stop without an error, and the bound port reads 0.
    server->stop();
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_EQ(statusesSoFar().size(), 4u);
    EXPECT_EQ(statusesSoFar().back(), (Status{false, std::nullopt}));

    // The port is free again as soon as stop returns.
    server->start(port);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->boundPort(), port);
}

// A failed start must not throw. It leaves the server stopped and passes the reason to the status
// callback and to the log.
TEST_F(HTTPServerTest, PortInUseIsReportedNotThrown) {
    auto otherRouter = std::make_shared<TestRouter>();
    // The second server has a router of its own, so its log lines are kept apart from those of the
    // fixture's server.
    auto other = makeHTTPWebSocketServer(otherRouter, {.ioThreads = 1, .workerThreads = 1});
    std::vector<Status> reported;
    other->setOnStatusChange([&](bool running, const std::optional<std::string>& error) {
        reported.emplace_back(running, error);
    });
    other->start(port);
    EXPECT_FALSE(other->isRunning());
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], (Status{false, std::nullopt}));
    // The second report has the outcome: still not running, this time with the error text that the
    // log line repeats below.
    EXPECT_FALSE(reported[1].first);
    ASSERT_TRUE(reported[1].second.has_value());
    EXPECT_THAT(*reported[1].second, HasSubstr("in use"));
    auto logs = otherRouter->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, PylonLogEntry::Level::error);
    EXPECT_EQ(logs[0].message, "网关启动失败：" + *reported[1].second);
    // The first server is untouched.
    EXPECT_THAT(exchange("GET / HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

// A listening IPv4 loopback socket on `port` (0: any), optionally sharing it with SO_REUSEPORT; -1 when the
// bind fails.
int listenOn(uint16_t port, bool sharePort) {
    // The descriptor belongs to the caller, who has to close it; when bind or listen fails it is
    // closed here and -1 is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Past the closed connections' TIME_WAIT, which only listeners hold against.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Sharing has to be set before bind, where the kernel decides whether the port may be held
    // twice.
    if (sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the port the kernel picked when a socket was bound to port 0, converted from network to
// host byte order.
uint16_t portOf(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
}

// A port held by anything else, a program that would share it (SO_REUSEPORT) included, is reported as in
// use rather than quietly shared.
TEST(HTTPServerListeners, APortHeldByAnotherSocketIsInUseEvenWhenThatSocketShares) {
    // The first round holds the port with a plain socket, the second with one that would allow
    // sharing. The server runs three loops and must fail in both.
    for (bool holderShares : {false, true}) {
        const int holder = listenOn(0, holderShares);
        ASSERT_GE(holder, 0);
        auto router = std::make_shared<TestRouter>();
        auto server = makeHTTPWebSocketServer(router, {.ioThreads = 3, .workerThreads = 1});
        std::optional<std::string> error;
        // Keeps the most recent report only. The first one of a start has no error, so the value
        // after `start` is the outcome.
        server->setOnStatusChange([&](bool, const std::optional<std::string>& e) { error = e; });
        server->start(portOf(holder));
        EXPECT_FALSE(server->isRunning()) << holderShares;
        ASSERT_TRUE(error.has_value()) << holderShares;
        EXPECT_THAT(*error, HasSubstr("in use"));
        ::close(holder);
    }
}

TEST(HTTPServerListeners, EveryLoopAnswersAndStopClosesTheListener) {
    auto router = std::make_shared<TestRouter>();
    auto server = makeHTTPWebSocketServer(router, {.ioThreads = 4, .workerThreads = 2});
    server->start(0);
    ASSERT_TRUE(server->isRunning());
    const uint16_t port = server->boundPort();
    // Enough connections that every loop gets some.
    for (int i = 0; i < 40; ++i) {
        LoopbackClient client(port);
        client.send("GET /n HTTP/1.1\r\n\r\n");
        EXPECT_THAT(client.readUntilClosed(), StartsWith("HTTP/1.1 200 OK")) << i;
    }
    // Each connection was routed exactly once, whichever loop it went to.
    EXPECT_EQ(router->requests().size(), 40u);
    server->stop();
    // No listener is left: a socket that does not share the port binds it, and nothing answers there.
    const int plain = listenOn(port, false);
    EXPECT_GE(plain, 0);
    // This socket listens on the port itself, so it has to be closed before the probe below, which
    // would otherwise connect to it.
    if (plain >= 0) ::close(plain);
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection shows that stop has closed the server's own listener and not just
    // stopped answering.
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(probe);
}

// Counts the entries of /proc/self/fd. The directory being read adds a descriptor of its own, but
// does so in each call, so two results can be compared.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// A connection's descriptor has several owners on its way (the accepting thread, the hand-off to a loop,
// the connection before and after it first waits): however a connection ends, it is closed once.
TEST(HTTPServerListeners, EveryAcceptedDescriptorIsClosed) {
    auto router = std::make_shared<TestRouter>();
    // Taken before the server exists, so that its listeners and the descriptors of its loops are
    // part of the check.
    const size_t before = openDescriptors();
    // The low cap makes a refusal easy to provoke in each round, and the short linger keeps
    // connections that were sent extra data from holding their descriptors for long.
    auto server = makeHTTPWebSocketServer(
        router, {.ioThreads = 3, .workerThreads = 2, .lingerTimeout = 200ms, .maxConnectionsPerPeer = 3});
    server->start(0);
    ASSERT_TRUE(server->isRunning());
    const uint16_t port = server->boundPort();
    for (int round = 0; round < 3; ++round) {
        {
            LoopbackClient atOnce(port); // answered in the loop's first pass
            atOnce.send("GET /a HTTP/1.1\r\n\r\n");
            EXPECT_THAT(atOnce.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
        }
        {
            LoopbackClient late(port); // waited for: the socket is registered with its loop first
            // The pause gives the server time to accept the connection and find nothing to read,
            // so that the request arrives on a socket it is already waiting for.
            std::this_thread::sleep_for(30ms);
            late.send("GET /b HTTP/1.1\r\n\r\n");
            EXPECT_THAT(late.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
        }
        {
            LoopbackClient withMore(port); // more than the request: the close lingers
            withMore.send("GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\n\r\n");
            EXPECT_THAT(withMore.readUntilClosed(), StartsWith("HTTP/1.1 200 OK"));
        }
        LoopbackClient(port).closeNow(); // leaves without a word
        {
            // Leaves with an unfinished head: the socket closes at the end of the scope, with no
            // answer expected.
            LoopbackClient half(port);
            half.send("GET /e HT");
        }
        // From a peer of its own each round: three held, the fourth refused. The held ones of the last round
        // are still open when the server goes.
        const std::string peer = "127.0.0." + std::to_string(2 + round);
        std::vector<std::unique_ptr<LoopbackClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<LoopbackClient>(port, false, peer.c_str()));
            held.back()->send("GET /f HT");
        }
        LoopbackClient refused(port, false, peer.c_str());
        EXPECT_THAT(refused.readUntilClosed(), StartsWith("HTTP/1.1 503"));
        if (round == 2) {
            // The server goes while the three held clients are still in scope, so it has to close
            // connections whose peers have not left.
            server->stop();
            server.reset();
        }
    }
    // The count may need a moment to fall back, so it is polled for up to five seconds. The exact
    // comparison afterwards fails on a leaked descriptor and on one closed twice that took
    // another's place.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The clients have all gone, and so has the server with every descriptor it made.
    EXPECT_EQ(openDescriptors(), before);
}

// Takes a signed number outside the port range and moves it to the nearest end: 70000 becomes
// 65535 and -3 becomes 0. Starting on port 0 lets the system choose a free one.
TEST(HTTPServerPort, ClampedIntoRange) {
    EXPECT_EQ(HTTPWebSocketServer::clampPort(70000), 65535);
    EXPECT_EQ(HTTPWebSocketServer::clampPort(-3), 0);
    EXPECT_EQ(HTTPWebSocketServer::clampPort(18787), 18787);
}

} // namespace
} // namespace zerva::testing
