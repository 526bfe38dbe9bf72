// DSCP marking seen on the wire: tcpdump captures the test namespace's
// loopback while a notifier sends, and the IPv4 TOS byte or IPv6 traffic
// class of every packet the notifier sent is read back from the capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http_peers.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "tls_peers.h"

using namespace testsupport;

namespace {

struct Packet {
    int family;  // 4 or 6
    int tclass;  // IPv4 TOS byte or IPv6 traffic class
    int src_port;
    int dst_port;
    size_t payload;  // TCP payload bytes
};

uint32_t rd32(const std::string &d, size_t off, bool swap) {
    uint32_t v;
    std::memcpy(&v, d.data() + off, 4);
    return swap ? __builtin_bswap32(v) : v;
}

int be16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

// The TCP packets of a pcap file (Ethernet or Linux cooked link layer).
std::vector<Packet> read_pcap(const std::string &data) {
    std::vector<Packet> out;
    if (data.size() < 24)
        return out;
    const uint32_t magic = rd32(data, 0, false);
    bool swap;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
        swap = false;
    } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
        swap = true;
    } else {
        return out;
    }
    const uint32_t linktype = rd32(data, 20, swap);
    size_t link_len;
    if (linktype == 1) {
        link_len = 14;  // Ethernet
    } else if (linktype == 113) {
        link_len = 16;  // Linux cooked capture
    } else {
        return out;
    }
    size_t off = 24;
    while (off + 16 <= data.size()) {
        const uint32_t caplen = rd32(data, off + 8, swap);
        off += 16;
        if (off + caplen > data.size())
            break;
        const auto *p = reinterpret_cast<const unsigned char *>(data.data() + off);
        off += caplen;
        if (caplen < link_len + 40)
            continue;
        const int ethertype = be16(p + link_len - 2);
        const unsigned char *ip = p + link_len;
        const size_t ip_avail = caplen - link_len;
        Packet pkt {};
        const unsigned char *tcp = nullptr;
        size_t ip_payload = 0;
        if (ethertype == 0x0800 && (ip[0] >> 4) == 4) {
            const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
            if (ip[9] != 6 || ihl + 20 > ip_avail)
                continue;
            pkt.family = 4;
            pkt.tclass = ip[1];
            tcp = ip + ihl;
            ip_payload = static_cast<size_t>(be16(ip + 2)) - ihl;
        } else if (ethertype == 0x86dd && (ip[0] >> 4) == 6) {
            if (ip[6] != 6 || 40 + 20 > ip_avail)
                continue;  // no extension headers here
            pkt.family = 6;
            pkt.tclass = ((ip[0] & 0x0f) << 4) | (ip[1] >> 4);
            tcp = ip + 40;
            ip_payload = static_cast<size_t>(be16(ip + 4));
        } else {
            continue;
        }
        pkt.src_port = be16(tcp);
        pkt.dst_port = be16(tcp + 2);
        const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
        pkt.payload = ip_payload > tcp_header ? ip_payload - tcp_header : 0;
        out.push_back(pkt);
    }
    return out;
}

// tcpdump on lo for one TCP port of one address, running while the object
// lives. The address matters: tests running beside this one may listen on
// the same port number of the other test address.
class Capture {
public:
    Capture(const std::string &addr, int port) {
        const std::string log = dir_.file("tcpdump.log");
        started_ =
            proc_.start({"tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-w",
                         dir_.file("capture.pcap"), "tcp port " + std::to_string(port) + " and host " + addr},
                        log);
        // Capturing starts once tcpdump has said so on stderr.
        started_ = started_ && wait_until([&] {
                       return read_file(log).find("listening on") != std::string::npos || !proc_.running();
                   }) &&
                   proc_.running();
        if (!started_)
            ADD_FAILURE() << "tcpdump did not start:\n" << read_file(log);
    }
    bool ok() const { return started_; }
    std::vector<Packet> packets() const { return read_pcap(read_file(dir_.file("capture.pcap"))); }
    // Waits until pred holds for the captured packets, then stops tcpdump.
    template <class Pred>
    std::vector<Packet> finish(Pred pred) {
        wait_until([&] { return pred(packets()); }, std::chrono::seconds(10));
        proc_.stop();
        return packets();
    }

private:
    TempDir dir_;
    Process proc_;
    bool started_ = false;
};

struct DscpCase {
    const char *name;
    const char *addr;
    const char *qos;  // nullptr: no "qos" parameter
    int tclass;
    bool mapped = false;  // the URL names the IPv4 peer as [::ffff:a.b.c.d]: an IPv6 socket
};

// Printed by name: the bytes of the struct include padding.
void PrintTo(const DscpCase &c, std::ostream *os) { *os << c.name; }

class DscpOnTheWire : public ::testing::TestWithParam<DscpCase> {};

}  // namespace

TEST_P(DscpOnTheWire, PacketsOfTheNotifierCarryTheMark) {
    REQUIRE_TEST_NETNS();
    const DscpCase &c = GetParam();
    HttpPeer peer(R"({"default": {"status": 200, "body": "marked"}})", c.addr);
    ASSERT_TRUE(peer.ok());
    Capture capture(peer.addr(), peer.port());
    ASSERT_TRUE(capture.ok());
    const std::string url = c.mapped
                                ? "http://[::ffff:" + std::string(c.addr) + "]:" + peer.port_text() + "/dscp"
                                : peer.url("/dscp");
    Params params {{"upload_url", url}};
    if (c.qos != nullptr)
        params["qos"] = c.qos;
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    const int port = peer.port();
    const auto is_request = [&](const Packet &p) { return p.dst_port == port && p.payload > 0; };
    const auto is_reply = [&](const Packet &p) { return p.src_port == port && p.payload > 0; };
    const auto packets = capture.finish([&](const std::vector<Packet> &ps) {
        bool request = false, reply = false;
        for (const auto &p : ps) {
            request = request || is_request(p);
            reply = reply || is_reply(p);
        }
        return request && reply;
    });
    size_t sent = 0;
    bool saw_request = false;
    for (const auto &p : packets) {
        if (p.dst_port != port)
            continue;  // only what the notifier sent
        ++sent;
        saw_request = saw_request || p.payload > 0;
        EXPECT_EQ(p.family, c.addr == std::string(kTestAddr4) ? 4 : 6);
        EXPECT_EQ(p.tclass, c.tclass) << "packet " << sent << " with " << p.payload << " payload bytes";
    }
    EXPECT_TRUE(saw_request) << "the request was not captured";
    EXPECT_GE(sent, 2u);  // at least the SYN and the request
}

INSTANTIATE_TEST_SUITE_P(Marks, DscpOnTheWire,
                         ::testing::Values(DscpCase {"Ipv4Expedited", kTestAddr4, "46", 184},
                                           DscpCase {"Ipv6Expedited", kTestAddr6, "46", 184},
                                           DscpCase {"Ipv4HexValue", kTestAddr4, "0x0a", 40},
                                           DscpCase {"Ipv4Unmarked", kTestAddr4, nullptr, 0},
                                           DscpCase {"Ipv6Unmarked", kTestAddr6, nullptr, 0},
                                           DscpCase {"Ipv4HighestValue", kTestAddr4, "63", 252},
                                           // Past six bits nothing is marked (once 65 << 2 gave 4),
                                           // and 2^29 + 1 is never shifted (the shift overflowed).
                                           DscpCase {"Ipv4AboveTheField", kTestAddr4, "65", 0},
                                           DscpCase {"Ipv6ShiftWouldOverflow", kTestAddr6, "536870913", 0},
                                           DscpCase {"Ipv4NegativeValue", kTestAddr4, "-5", 0},
                                           // The socket is IPv6 when the option is set, the packets IPv4.
                                           DscpCase {"Ipv4MappedExpedited", kTestAddr4, "46", 184, true}),
                         [](const ::testing::TestParamInfo<DscpCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The OAuth token request of a notifier (mail here, whose token handle is
// not the mail's) carries the notifier's mark too.
TEST(DscpOnTheWireOAuth, TheTokenRequestCarriesTheMark) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    const ServerCert cert = ca.issue("token-peer", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    HttpsPeer endpoint(
        R"({"routes": {"/token": {"status": 400, "body": "{\"error\": \"invalid_client\"}"}}})", cert);
    ASSERT_TRUE(endpoint.ok());
    Capture capture(endpoint.addr(), endpoint.port());
    ASSERT_TRUE(capture.ok());
    Notifier n("smtp", {{"host", kTestAddr4},
                        {"port", "1"},
                        {"login", "cam@example.com"},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"qos", "46"},
                        {"oauth2_token_url", endpoint.url("/token")},
                        {"oauth2_client_id", "cam"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "OAuth token request failed: invalid_client");
    const int port = endpoint.port();
    const auto packets = capture.finish([&](const std::vector<Packet> &ps) {
        for (const auto &p : ps)
            if (p.src_port == port && p.payload > 0)
                return true;
        return false;
    });
    size_t sent = 0;
    for (const auto &p : packets) {
        if (p.dst_port != port)
            continue;
        ++sent;
        EXPECT_EQ(p.tclass, 184) << "packet " << sent << " with " << p.payload << " payload bytes";
    }
    EXPECT_GE(sent, 3u);  // the SYN, the TLS handshake and the request
}
