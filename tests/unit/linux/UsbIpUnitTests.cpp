/*
 * Checks a simulated USB unit from the outside: a TCP client lists and imports the device, submits
 * control and bulk transfers, and compares the replies. A fixture owns the server; a test starts
 * it with a set of options, connects a Client, imports, and then exchanges URBs matched by
 * sequence number. The import has to come before the submits, because it is answered with its own
 * header and record, while later replies are read as 48-byte URB headers. Some tests also reach
 * behind the server for the unit's state or flash pages. The final test only parses command lines.
 */
#include <gtest/gtest.h>
#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_sim/SimWire.h>
#include <UsbIpUnitServer.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

// The USB/IP unit server spoken to over loopback by a small usbip client written here from
// the kernel's protocol page: big-endian headers, 48-byte URB headers, device records.

using QuenrowSim::BootloaderFault;
using QuenrowSim::ServerOptions;
using QuenrowSim::UnitState;
using QuenrowSim::UsbIpUnitServer;

namespace
{
    using Bytes = std::vector<uint8_t>;

    // Most significant byte first, so 0x00010002 goes out as 00 01 00 02. The shift counter is
    // signed so that the loop can end below zero.
    void put32 (Bytes& b, uint32_t v)   { for (int s = 24; s >= 0; s -= 8) b.push_back ((uint8_t) (v >> s)); }
    void put16 (Bytes& b, uint16_t v)   { b.push_back ((uint8_t) (v >> 8)); b.push_back ((uint8_t) v); }
    // The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    uint32_t get32 (const uint8_t* p)   { return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3]; }
    uint16_t get16 (const uint8_t* p)   { return (uint16_t) ((p[0] << 8) | p[1]); }
    // USB descriptors are little-endian, even though the usbip headers that carry them are
    // big-endian.
    uint16_t le16 (const uint8_t* p)    { return (uint16_t) (p[0] | (p[1] << 8)); }

    Bytes leWord (uint32_t w)           { return { (uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24) }; }
    // The inverse of leWord(); needs at least four bytes.
    uint32_t leWordAt (const Bytes& b)  { return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24); }

    // The command code sits in bits 8 to 15 and its complement in the top byte: code 0x10 goes
    // with 0xEF here, and code 0x01 with 0xFE in the next word.
    constexpr uint32_t identifyWord = 0xEF5A10A5;        // A5 10 5A EF
    constexpr uint32_t restartToFirmwareWord = 0xFE5A01A5;
    const Bytes versionQuery { 0xF0, 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A, 0xF7 };
    const Bytes restartToBootloader { 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 };

    // USB-MIDI event packets for a SysEx on a cable, as the host's driver frames it.
    Bytes eventPackets (int cable, const Bytes& sysEx)
    {
        Bytes out;

        for (size_t i = 0; i < sysEx.size(); i += 3)
        {
            const auto n = std::min ((size_t) 3, sysEx.size() - i);
            // The last packet's code tells how many bytes it carries: 5, 6 or 7 for one, two or
            // three. The 8-byte version query on cable 1 becomes 12 bytes whose packets start with
            // 0x14, 0x14 and 0x16, the last one padded with a zero.
            const bool last = i + 3 >= sysEx.size();
            out.push_back ((uint8_t) ((cable << 4) | (last ? 0x4 + (int) n : 0x4)));

            for (size_t k = 0; k < 3; ++k)
                out.push_back (k < n ? sysEx[i + k] : 0);
        }

        return out;
    }

    // Back from event packets: SysEx bytes per cable (CIN 4 carries 3, 5/6/7 carry 1/2/3).
    std::map<int, Bytes> sysExByCable (const Bytes& packets)
    {
        std::map<int, Bytes> result;

        // Goes on only while four whole bytes remain, so an incomplete packet at the end is
        // ignored.
        for (size_t i = 0; i + 4 <= packets.size(); i += 4)
        {
            const int cin = packets[i] & 0xF;
            // Any other code contributes no bytes, though its cable still gets an entry in the
            // map.
            const int n = cin == 0x4 || cin == 0x7 ? 3 : cin == 0x6 ? 2 : cin == 0x5 ? 1 : 0;
            auto& bytes = result[packets[i] >> 4];
            bytes.insert (bytes.end(), packets.begin() + (long) i + 1, packets.begin() + (long) i + 1 + n);
        }

        return result;
    }

    // One reply as next() decodes it. The data is filled in only for replies to IN submits.
    struct Return
    {
        uint32_t command = 0, seqNum = 0;
        int32_t status = 0;
        uint32_t actualLength = 0;
        Bytes data;
    };

    /** A usbip client: one TCP connection to the server. */
    class Client
    {
    public:
        explicit Client (int port)
        {
            fd = ::socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons ((uint16_t) port);
            a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            connected = ::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)) == 0;
        }

        ~Client()   { ::close (fd); }

        bool isConnected() const    { return connected; }
        // Closes only the sending half, so the client can still see how the server reacts.
        void finishSending()        { ::shutdown (fd, SHUT_WR); }

        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test binary. A failed assertion leaves only this function, and the caller
        // goes on.
        void sendRaw (const Bytes& b)   { ASSERT_EQ ((ssize_t) b.size(), ::send (fd, b.data(), b.size(), MSG_NOSIGNAL)); }

        /** Exactly n bytes, or nothing when the peer closed or `timeoutMs` passed. */
        std::optional<Bytes> read (size_t n, int timeoutMs = 2000)
        {
            Bytes b (n);
            size_t done = 0;

            // TCP may deliver a message in pieces, so this loops until all n bytes are there. The
            // timeout starts again for each piece, and bytes already received are dropped when it
            // runs out.
            while (done < n)
            {
                pollfd p { fd, POLLIN, 0 };

                if (::poll (&p, 1, timeoutMs) <= 0)
                    return std::nullopt;

                const auto got = ::recv (fd, b.data() + done, n - done, 0);

                if (got <= 0)
                    return std::nullopt;

                done += (size_t) got;
            }

            return b;
        }

        /** True when the server closed the connection (after any bytes still queued). */
        bool closedByServer (int timeoutMs = 2000)
        {
            uint8_t scratch[256];

            for (;;)
            {
                pollfd p { fd, POLLIN, 0 };

                if (::poll (&p, 1, timeoutMs) <= 0)
                    return false;

                const auto got = ::recv (fd, scratch, sizeof (scratch), 0);

                // Zero is an orderly end and a negative result an error such as a reset; both
                // count as closed.
                if (got <= 0)
                    return true;
            }
        }

        // Asks for the device list and returns the whole reply as one block, so tests can index
        // into it. It holds 12 header bytes, then for each device a 312-byte record and 4 bytes
        // per interface: one device with two interfaces gives 12 + 312 + 8 = 332 bytes.
        std::optional<Bytes> devList()
        {
            Bytes req;
            put16 (req, 0x0111); put16 (req, 0x8005); put32 (req, 0);
            sendRaw (req);
            auto head = read (12);

            if (! head.has_value() || get16 (head->data() + 2) != 0x0005)
                return std::nullopt;

            Bytes all = *head;
            // The device count ends the header. With zero devices the loop is skipped and the
            // result is just the 12 bytes.
            const auto n = get32 (head->data() + 8);

            for (uint32_t i = 0; i < n; ++i)
            {
                auto record = read (312);
                if (! record.has_value()) return std::nullopt;
                // The record's last byte is its interface count, which decides how much more to
                // read before the next record starts.
                auto interfaces = read (4u * (*record)[311]);
                if (! interfaces.has_value()) return std::nullopt;
                all.insert (all.end(), record->begin(), record->end());
                all.insert (all.end(), interfaces->begin(), interfaces->end());
            }

            return all;
        }

        /** OP_REQ_IMPORT: the status, and the device record when it is 0. */
        std::pair<uint32_t, Bytes> import (const std::string& busId = "1-1")
        {
            Bytes req;
            put16 (req, 0x0111); put16 (req, 0x8003); put32 (req, 0);
            // The bus id is a fixed field of 32 bytes filled up with zeros, so busId must be
            // shorter than that to keep a closing zero.
            Bytes id (32, 0);
            std::copy (busId.begin(), busId.end(), id.begin());
            req.insert (req.end(), id.begin(), id.end());
            sendRaw (req);

            auto head = read (8);
            // 0xDEAD is the client's own marker for no reply at all, distinct from the 0 and 1
            // that the tests expect from the server.
            if (! head.has_value()) return { 0xDEAD, {} };
            const auto status = get32 (head->data() + 4);
            if (status != 0) return { status, {} };
            // A record that does not arrive in full comes back empty with status 0, so the status
            // alone does not prove that there is a record to read.
            return { status, read (312).value_or (Bytes()) };
        }

        // Sends one URB and returns its sequence number without waiting, so that several can be
        // pending at once. Ten 32-bit words and the 8 setup bytes make the 48-byte header. For an
        // OUT the data follows directly, and length has to equal its size, since the server can
        // only tell from the header where the next request starts.
        uint32_t submit (uint32_t endpoint, bool in, uint32_t length, const Bytes& setup = Bytes (8, 0), const Bytes& out = {})
        {
            const auto seq = nextSeq++;
            Bytes h;
            put32 (h, 1); put32 (h, seq); put32 (h, 0x00010002); put32 (h, in ? 1 : 0); put32 (h, endpoint);
            put32 (h, 0); put32 (h, length); put32 (h, 0); put32 (h, 0); put32 (h, 0);
            h.insert (h.end(), setup.begin(), setup.end());
            h.insert (h.end(), out.begin(), out.end());
            sendRaw (h);

            // Remembered because a reply's header alone does not tell next() whether data follows:
            // an OUT of 4 bytes is answered with an actual length of 4 and no data.
            if (in)
                inSeqs.insert (seq);

            return seq;
        }

        uint32_t controlIn (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
        {
            // The setup bytes keep USB's little-endian order inside the big-endian header. Asking
            // for 64 bytes of the device descriptor gives 80 06 00 01 00 00 40 00.
            Bytes setup { requestType, request, (uint8_t) value, (uint8_t) (value >> 8), (uint8_t) index, (uint8_t) (index >> 8), (uint8_t) length, (uint8_t) (length >> 8) };
            return submit (0, true, length, setup);
        }

        uint32_t controlOut (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index)
        {
            // The last two bytes are the length, zero because these requests have no data stage.
            Bytes setup { requestType, request, (uint8_t) value, (uint8_t) (value >> 8), (uint8_t) index, (uint8_t) (index >> 8), 0, 0 };
            return submit (0, false, 0, setup);
        }

        // Asks the server to give up a pending URB. The request has a sequence number of its own,
        // which is returned because the answer carries that one and not the number of the URB
        // being unlinked.
        uint32_t unlink (uint32_t seqToUnlink)
        {
            const auto seq = nextSeq++;
            Bytes h;
            put32 (h, 2); put32 (h, seq); put32 (h, 0x00010002); put32 (h, 0); put32 (h, 0);
            put32 (h, seqToUnlink);
            // The number to unlink ends at byte 24; the rest is filled with zeros up to the fixed
            // header size.
            h.resize (48, 0);
            sendRaw (h);
            return seq;
        }

        /** The next RET_SUBMIT or RET_UNLINK (or anything else, raw), or nothing within the time. */
        std::optional<Return> next (int timeoutMs = 2000)
        {
            auto h = read (48, timeoutMs);

            if (! h.has_value())
                return std::nullopt;

            Return r;
            r.command = get32 (h->data());
            r.seqNum = get32 (h->data() + 4);
            // The status is a negative errno sent as an unsigned word, so 0xFFFFFFE0 has to become
            // -32.
            r.status = (int32_t) get32 (h->data() + 20);
            r.actualLength = get32 (h->data() + 24);

            // Data is read only after a RET_SUBMIT for an IN. Reading it after an OUT would
            // swallow the next header and put every later reply out of step.
            if (r.command == 3 && inSeqs.count (r.seqNum) > 0 && r.actualLength > 0)
            {
                // No test asks for more than 512 bytes, so a larger length than this is treated as
                // no reply instead of being waited for.
                if (r.actualLength > 4096) return std::nullopt;
                r.data = read (r.actualLength).value_or (Bytes());
            }

            return r;
        }

        /** The reply to this seqnum, collecting any others that come first into `others`. */
        std::optional<Return> replyTo (uint32_t seq, std::vector<Return>* others = nullptr)
        {
            // Gives up after 32 other replies. Without `others` those replies are discarded
            // together with their data, so a test that has INs pending must pass a list if it
            // still needs them.
            for (int i = 0; i < 32; ++i)
            {
                auto r = next();

                if (! r.has_value() || r->seqNum == seq)
                    return r;

                if (others != nullptr)
                    others->push_back (*r);
            }

            return std::nullopt;
        }

        std::optional<Bytes> descriptor (uint16_t value, uint16_t index, uint16_t length)
        {
            // Request 6 is GET_DESCRIPTOR; value holds the type in its high byte and the index in
            // its low byte, so 0x0302 means string 2. A stalled request gives nothing.
            auto r = replyTo (controlIn (0x80, 6, value, index, length));

            if (! r.has_value() || r->status != 0)
                return std::nullopt;

            return r->data;
        }

    private:
        int fd = -1;
        bool connected = false;
        uint32_t nextSeq = 1;
        std::set<uint32_t> inSeqs;
    };

    // Common settings for a unit with model code 0x0010. The 5 ms delays keep mode changes and
    // replugs short; a test that must look at the unit in between sets a longer one. Clients take
    // the port from getPort(), since the option itself is 0.
    ServerOptions optionsFor (bool bootloader, uint16_t version = 0x0107)
    {
        ServerOptions o;
        o.port = 0;
        o.modelCode = 0x0010;
        o.versionRecord = version;
        o.startInBootloader = bootloader;
        o.restartMs = 5;
        o.replugAfterMs = 5;
        return o;
    }

    bool eventually (std::function<bool()> condition, int timeoutMs = 2000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 2)
        {
            if (condition())
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        // One more check after the last sleep, so a condition that came true during it still
        // counts.
        return condition();
    }

    class UsbIpUnitTest : public testing::Test
    {
    protected:
        // The new server is built before the assignment destroys an old one, so tests that serve
        // in a loop reset the pointer at the end of each round.
        void serve (const ServerOptions& options)
        {
            server = std::make_unique<UsbIpUnitServer> (options);
            juce::String error;
            ASSERT_TRUE (server->start (error)) << error;
        }

        // idProduct in a device record: after path, bus id, busnum, devnum, speed and idVendor.
        static uint16_t productOf (const Bytes& record)  { return get16 (record.data() + 256 + 32 + 12 + 2); }

        std::unique_ptr<UsbIpUnitServer> server;
    };
}

// Runs both faces through the same steps, so the differences stand side by side: product id, class
// byte and interface count.
TEST_F (UsbIpUnitTest, DeviceListAndImportOfferTheFaceTheUnitShows)
{
    for (bool bootloader : { false, true })
    {
        SCOPED_TRACE (bootloader ? "bootloader" : "firmware");
        serve (optionsFor (bootloader));

        Client lister (server->getPort());
        auto list = lister.devList();
        ASSERT_TRUE (list.has_value());
        ASSERT_EQ (1u, get32 (list->data() + 8));

        // The single record starts after the 12-byte list header.
        const auto* record = list->data() + 12;
        EXPECT_STREQ ("1-1", reinterpret_cast<const char*> (record + 256));
        EXPECT_EQ (2u, get32 (record + 256 + 32 + 8));               // full speed
        EXPECT_EQ (0x28E9, get16 (record + 256 + 32 + 12));
        EXPECT_EQ (bootloader ? 0xA1E4 : 0xA1E0, get16 (record + 256 + 32 + 14));
        EXPECT_EQ (bootloader ? 0xFF : 0x00, record[256 + 32 + 18]);
        EXPECT_EQ (bootloader ? 1 : 2, record[311]);

        if (! bootloader)
        {
            // Audio control, then MIDI streaming.
            EXPECT_EQ ((Bytes { 1, 1, 0, 0, 1, 3, 0, 0 }), Bytes (list->begin() + 12 + 312, list->end()));
        }

        // A list request uses up its connection, which is why the import below opens another one.
        EXPECT_TRUE (lister.closedByServer());

        Client importer (server->getPort());
        auto [status, importRecord] = importer.import();
        EXPECT_EQ (0u, status);
        ASSERT_EQ (312u, importRecord.size());
        EXPECT_STREQ ("1-1", reinterpret_cast<const char*> (importRecord.data() + 256));
        EXPECT_EQ (bootloader ? 0xA1E4 : 0xA1E0, productOf (importRecord));
        EXPECT_EQ (1, server->getNumImports());

        // A bus id other than 1-1 is refused with status 1, and a refusal has no device record
        // after it.
        Client stranger (server->getPort());
        EXPECT_EQ (1u, stranger.import ("2-1").first);
        // The importer is still connected here, so the server is also shown to go down with a
        // device attached.
        server.reset();
    }
}

TEST_F (UsbIpUnitTest, DescriptorsAreWholeAndConsistent)
{
    for (bool bootloader : { false, true })
    {
        SCOPED_TRACE (bootloader ? "bootloader" : "firmware");
        serve (optionsFor (bootloader));
        Client c (server->getPort());
        ASSERT_EQ (0u, c.import().first);

        // Linux asks for 64 bytes of the device descriptor first; a device sends its 18.
        auto device = c.descriptor (0x0100, 0, 64);
        ASSERT_TRUE (device.has_value());
        ASSERT_EQ (18u, device->size());
        EXPECT_EQ (18, (*device)[0]);
        EXPECT_EQ (1, (*device)[1]);
        EXPECT_EQ (64, (*device)[7]);
        EXPECT_EQ (0x28E9, le16 (device->data() + 8));
        EXPECT_EQ (1, (*device)[17]);

        // The first 9 bytes hold the total length at offset 2. The second request uses it, as a
        // host does when it cannot know the size beforehand.
        auto head = c.descriptor (0x0200, 0, 9);
        ASSERT_TRUE (head.has_value());
        ASSERT_EQ (9u, head->size());
        const auto total = le16 (head->data() + 2);
        auto config = c.descriptor (0x0200, 0, total);
        ASSERT_TRUE (config.has_value());
        ASSERT_EQ (total, config->size());

        // Walk every descriptor: lengths add up exactly, interfaces and endpoints are as counted.
        int interfaces = 0;
        std::vector<int> endpoints;
        std::set<int> jackIds;
        std::vector<int> associatedJacks;
        int msTotalDeclared = -1, msStart = -1;

        size_t i = 0;
        for (; i < config->size(); i += (*config)[i])
        {
            const auto* d = config->data() + i;
            // These two checks keep the walk going: a length of 0 would never advance, and one
            // beyond the end would make it read past the data.
            ASSERT_GE (d[0], 2);
            ASSERT_LE (i + d[0], config->size());

            if (d[1] == 4) ++interfaces;

            if (d[1] == 5)
            {
                endpoints.push_back (d[2]);
                EXPECT_EQ (64, le16 (d + 4));
            }

            // Audio control has a class-specific header with the same type and subtype, so only
            // what follows the second interface descriptor is taken as MIDI streaming.
            if (d[1] == 0x24 && d[2] == 1 && interfaces == 2) { msTotalDeclared = le16 (d + 5); msStart = (int) i; }
            // Subtypes 2 and 3 are the MIDI IN and OUT jacks, with the jack's id in byte 4.
            if (d[1] == 0x24 && (d[2] == 2 || d[2] == 3) && interfaces == 2) jackIds.insert (d[4]);
            // A class-specific endpoint descriptor gives its number of jacks in byte 3, and their
            // ids from byte 4 on.
            if (d[1] == 0x25) for (int k = 0; k < d[3]; ++k) associatedJacks.push_back (d[4 + k]);
        }

        EXPECT_EQ (config->size(), i);
        EXPECT_EQ ((*config)[4], interfaces);
        EXPECT_EQ ((std::vector<int> { 0x01, 0x81 }), endpoints);

        if (! bootloader)
        {
            // The MIDI streaming header counts itself and everything after it.
            EXPECT_EQ ((int) config->size() - msStart, msTotalDeclared);
            // The ids are collected in a set, so eight entries also mean that no two jacks share
            // an id.
            EXPECT_EQ (8u, jackIds.size());
            EXPECT_EQ (4u, associatedJacks.size());   // two ports each way

            for (auto j : associatedJacks)
                EXPECT_EQ (1u, jackIds.count (j)) << j;
        }

        auto languages = c.descriptor (0x0300, 0, 255);
        ASSERT_TRUE (languages.has_value());
        EXPECT_EQ ((Bytes { 4, 3, 0x09, 0x04 }), *languages);

        // Byte 15 of the device descriptor is the index of the product string; 0x0409 is the
        // language that the unit lists above.
        auto product = c.descriptor ((uint16_t) (0x0300 | (*device)[15]), 0x0409, 255);
        ASSERT_TRUE (product.has_value());
        juce::String text;
        // Skips the length and type bytes, then reads one 16-bit character at a time.
        for (size_t k = 2; k + 1 < product->size(); k += 2) text += (juce::juce_wchar) le16 (product->data() + k);
        EXPECT_EQ (juce::String (bootloader ? "Tikka II Bootloader" : "Tikka II"), text);

        server.reset();
    }
}

TEST_F (UsbIpUnitTest, JacksOfTheSecondPortAreNamedCommands)
{
    serve (optionsFor (false));
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);
    auto config = c.descriptor (0x0200, 0, 512);
    ASSERT_TRUE (config.has_value());

    // Embedded jacks (type 1): the first port's carry no string, the second port's a string reading "Commands".
    std::vector<int> embeddedJackStrings;
    for (size_t i = 0; i < config->size(); i += (*config)[i])
    {
        const auto* d = config->data() + i;
        // The string index is the last byte of a jack descriptor. It is found through the length,
        // because IN and OUT jacks differ in size.
        if (d[1] == 0x24 && (d[2] == 2 || d[2] == 3) && d[3] == 1)
            embeddedJackStrings.push_back (d[d[0] - 1]);
    }

    ASSERT_EQ (4u, embeddedJackStrings.size());
    EXPECT_EQ (0, embeddedJackStrings[0]);
    EXPECT_EQ (0, embeddedJackStrings[1]);
    ASSERT_NE (0, embeddedJackStrings[2]);
    EXPECT_EQ (embeddedJackStrings[2], embeddedJackStrings[3]);

    auto name = c.descriptor ((uint16_t) (0x0300 | embeddedJackStrings[2]), 0x0409, 255);
    ASSERT_TRUE (name.has_value());
    // Two header bytes and eight letters of two bytes each make the length of 18.
    EXPECT_EQ ((Bytes { 18, 3, 'C', 0, 'o', 0, 'm', 0, 'm', 0, 'a', 0, 'n', 0, 'd', 0, 's', 0 }), *name);
}

// All requests share one connection, so each answer also shows that the stall before it did not
// end the session. A stall arrives as -32, which is EPIPE.
TEST_F (UsbIpUnitTest, StandardRequestsAnswerAndUnknownOnesStall)
{
    serve (optionsFor (true));
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    EXPECT_EQ (0, c.replyTo (c.controlOut (0x00, 9, 1, 0))->status);                       // SET_CONFIGURATION 1
    auto configuration = c.replyTo (c.controlIn (0x80, 8, 0, 0, 1));
    EXPECT_EQ ((Bytes { 1 }), configuration->data);
    EXPECT_EQ (0, c.replyTo (c.controlOut (0x01, 11, 0, 0))->status);                      // SET_INTERFACE 0/0
    EXPECT_EQ (0, c.replyTo (c.controlOut (0x02, 1, 0, 0x81))->status);                    // CLEAR_FEATURE halt
    EXPECT_EQ ((Bytes { 0, 0 }), c.replyTo (c.controlIn (0x80, 0, 0, 0, 2))->data);        // GET_STATUS

    EXPECT_EQ (-32, c.replyTo (c.controlIn (0x80, 6, 0x0600, 0, 10))->status);             // device qualifier
    EXPECT_EQ (-32, c.replyTo (c.controlIn (0x80, 6, 0x0F00, 0, 5))->status);              // BOS
    EXPECT_EQ (-32, c.replyTo (c.controlIn (0xA1, 0x81, 0x0100, 0, 2))->status);           // a class request
    EXPECT_EQ (-32, c.replyTo (c.controlOut (0x01, 11, 1, 0))->status);                    // no alternate setting 1
    EXPECT_EQ (-32, c.replyTo (c.controlOut (0x00, 9, 2, 0))->status);                     // no configuration 2
    EXPECT_EQ (-32, c.replyTo (c.submit (2, true, 64))->status);                            // no endpoint 2
}

TEST_F (UsbIpUnitTest, SysExVersionRequestGetsTheVersionReplyAsEventPackets)
{
    serve (optionsFor (false, 0x0107));
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    // The host's driver keeps bulk INs queued; they wait for the reply.
    const auto in1 = c.submit (1, true, 64);
    const auto in2 = c.submit (1, true, 64);
    // Nothing has been asked of the unit yet, so neither IN may complete, not even with empty
    // data.
    EXPECT_FALSE (c.next (20).has_value());

    // Sent on the "Commands" port (cable 1), split over two transfers as the driver may do.
    const auto packets = eventPackets (1, versionQuery);
    // The query takes 12 bytes as packets. Sending 4 and then 8 means the unit has to put one
    // SysEx together from two transfers.
    const auto firstOut = c.submit (1, false, 4, Bytes (8, 0), Bytes (packets.begin(), packets.begin() + 4));
    EXPECT_EQ (4u, c.replyTo (firstOut)->actualLength);
    const auto secondOut = c.submit (1, false, (uint32_t) packets.size() - 4, Bytes (8, 0), Bytes (packets.begin() + 4, packets.end()));

    // The waiting INs may complete before the second OUT is confirmed, so replies that come first
    // are kept instead of dropped.
    std::vector<Return> others;
    auto out = c.replyTo (secondOut, &others);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (0, out->status);

    Bytes fromDevice;
    for (auto& r : others)
        if (r.seqNum == in1 || r.seqNum == in2)
            fromDevice.insert (fromDevice.end(), r.data.begin(), r.data.end());

    // The reply has 10 bytes, which take four packets or 16 bytes. It is expected on two cables,
    // hence 32.
    while (fromDevice.size() < 32)
    {
        auto r = c.next (500);
        ASSERT_TRUE (r.has_value());
        fromDevice.insert (fromDevice.end(), r->data.begin(), r->data.end());
    }

    // The model code 0x0010 and version 2.7 (0x0107) as 4-bit groups, on cable 0 where the
    // application listens ("Tikka II MIDI 1") and on the request's cable.
    const Bytes expected { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 };
    // The groups start with the lowest: 0x0010 becomes 00 01 00 00, and 0x0107 becomes 07 00 01
    // 00. Sorting by cable makes the check independent of how the packets were spread over the
    // INs.
    auto byCable = sysExByCable (fromDevice);
    EXPECT_EQ (expected, byCable[0]);
    EXPECT_EQ (expected, byCable[1]);
}

TEST_F (UsbIpUnitTest, BootloaderAnswersIdentifyWithItsModel)
{
    serve (optionsFor (true));
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    auto out = c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (4u, out->actualLength);

    auto in = c.replyTo (c.submit (1, true, 4));
    ASSERT_TRUE (in.has_value());
    ASSERT_EQ (4u, in->data.size());
    EXPECT_EQ (0xFFEF0010u, leWordAt (in->data));   // model 0x0010, complement above
    // The OUT and the IN count as one transfer each.
    EXPECT_EQ (2, server->getNumBulkTransfers());
}

TEST_F (UsbIpUnitTest, AnInWithNothingToSayWaitsUntilTheHostUnlinksIt)
{
    serve (optionsFor (true));
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    const auto waiting = c.submit (1, true, 4);
    EXPECT_FALSE (c.next (30).has_value());

    const auto unlink = c.unlink (waiting);
    auto r = c.next();
    ASSERT_TRUE (r.has_value());
    // Command 4 is the answer to an unlink. Its status of -104, which is ECONNRESET, says that the
    // URB was still pending and has been cancelled.
    EXPECT_EQ (4u, r->command);
    EXPECT_EQ (unlink, r->seqNum);
    EXPECT_EQ (-104, r->status);

    // Nothing more for the unlinked one, even when a reply comes; a completed one unlinks with 0.
    c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));
    // If the server still answered the unlinked IN, its number would turn up below in place of
    // this one.
    const auto answered = c.submit (1, true, 4);
    EXPECT_EQ (answered, c.next()->seqNum);
    const auto late = c.unlink (answered);
    auto r2 = c.next();
    EXPECT_EQ (late, r2->seqNum);
    EXPECT_EQ (0, r2->status);
}

// Takes the unit from firmware to bootloader and back, with a new connection for each face, since
// every mode change ends the current one.
TEST_F (UsbIpUnitTest, AModeChangeDropsTheDeviceAndTheNextImportGetsTheOtherFace)
{
    serve (optionsFor (false));

    {
        Client c (server->getPort());
        ASSERT_EQ (0u, c.import().first);
        const auto packets = eventPackets (1, restartToBootloader);
        const auto out = c.submit (1, false, (uint32_t) packets.size(), Bytes (8, 0), packets);
        // The transfer that triggers the restart is still confirmed before the device goes away.
        EXPECT_EQ (0, c.replyTo (out)->status);

        // The drop: a header the kernel cannot parse, then the end of the connection.
        auto malformed = c.next();
        ASSERT_TRUE (malformed.has_value());
        // Commands 3 and 4 are the only replies a client expects, so any other value makes the
        // header unusable.
        EXPECT_NE (3u, malformed->command);
        EXPECT_NE (4u, malformed->command);
        EXPECT_TRUE (c.closedByServer());
    }

    // The unit passes through a restarting state first, in which an import would be refused.
    ASSERT_TRUE (eventually ([&] { return server->getUnit().getState() == UnitState::bootloader; }));

    {
        Client c (server->getPort());
        auto [status, record] = c.import();
        ASSERT_EQ (0u, status);
        EXPECT_EQ (0xA1E4, productOf (record));

        // Restart to the firmware: the reply goes out first, then the drop.
        c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (restartToFirmwareWord)));
        auto reply = c.replyTo (c.submit (1, true, 4));
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (0xC0u, leWordAt (reply->data));
        auto malformed = c.next();
        ASSERT_TRUE (malformed.has_value());
        EXPECT_NE (3u, malformed->command);
        EXPECT_TRUE (c.closedByServer());
    }

    ASSERT_TRUE (eventually ([&] { return server->getUnit().getState() == UnitState::firmware; }));
    Client c (server->getPort());
    auto [status, record] = c.import();
    ASSERT_EQ (0u, status);
    EXPECT_EQ (0xA1E0, productOf (record));
    // One import for each stage: firmware, bootloader and firmware again.
    EXPECT_EQ (3, server->getNumImports());
}

TEST_F (UsbIpUnitTest, NothingIsOfferedWhileTheUnitRestarts)
{
    auto options = optionsFor (false);
    // Long enough for the list and the import below to fall within the restart, which the usual 5
    // ms would not ensure.
    options.restartMs = 400;
    serve (options);

    // Given to the unit directly instead of through a client, so no imported connection is
    // involved.
    server->getUnit().receiveSysEx (restartToBootloader);
    ASSERT_EQ (UnitState::restartingToBootloader, server->getUnit().getState());

    Client lister (server->getPort());
    auto list = lister.devList();
    ASSERT_TRUE (list.has_value());
    // A unit that is away gives a well-formed empty list, not an error.
    EXPECT_EQ (0u, get32 (list->data() + 8));
    EXPECT_EQ (12u, list->size());

    Client importer (server->getPort());
    EXPECT_EQ (1u, importer.import().first);
    EXPECT_TRUE (importer.closedByServer());
}

TEST_F (UsbIpUnitTest, MalformedInputClosesTheConnectionAndTheServerCarriesOn)
{
    // Each closes the connection by itself; only the cut-short request needs the client to stop sending.
    struct Case { const char* name; bool imported; std::function<Bytes()> bytes; bool thenStopSending = false; };

    // Builds a submit with chosen fields and sequence number 1, bypassing the client's counter.
    // That works because each case has a fresh connection with no other submits on it.
    auto submitHeader = [] (uint32_t direction, uint32_t endpoint, uint32_t length, uint32_t packets)
    {
        Bytes h;
        put32 (h, 1); put32 (h, 1); put32 (h, 0x00010002); put32 (h, direction); put32 (h, endpoint);
        put32 (h, 0); put32 (h, length); put32 (h, 0); put32 (h, packets); put32 (h, 0);
        h.resize (48, 0);
        return h;
    };

    // The bus id case sends 8 header bytes and 32 times 'x', so the id has no closing zero. The
    // pending case sends the same IN twice; the first stays open because the unit has nothing to
    // say, so the second reuses a number still in use.
    const Case cases[] = {
        { "unknown operation",          false, [] { Bytes b; put16 (b, 0x0111); put16 (b, 0x8077); put32 (b, 0); return b; } },
        { "bus id without its end",     false, [] { Bytes b; put16 (b, 0x0111); put16 (b, 0x8003); put32 (b, 0); b.resize (40, 'x'); return b; } },
        { "unknown URB command",        true,  [] { Bytes b (48, 0); b[3] = 9; return b; } },
        { "huge transfer length",       true,  [=] { return submitHeader (0, 1, 0x7FFFFFFF, 0); } },
        { "isochronous packets",        true,  [=] { return submitHeader (1, 1, 64, 4); } },
        { "direction out of range",     true,  [=] { return submitHeader (7, 1, 4, 0); } },
        { "endpoint out of range",      true,  [=] { return submitHeader (1, 99, 4, 0); } },
        { "sequence number still pending", true, [=] { auto b = submitHeader (1, 1, 4, 0); auto again = b; b.insert (b.end(), again.begin(), again.end()); return b; } },
        { "OUT data cut short",         true,  [=] { auto b = submitHeader (0, 1, 64, 0); b.resize (48 + 10, 0); return b; }, true },
    };

    // One server takes all the cases in turn, so damage done by one of them would show in the
    // next.
    serve (optionsFor (true));

    for (auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        Client c (server->getPort());

        if (k.imported)
        {
            ASSERT_EQ (0u, c.import().first);
        }

        c.sendRaw (k.bytes());

        // The header promises 64 bytes and only 10 follow. The server can tell that no more will
        // come only once the sending side is closed.
        if (k.thenStopSending)
            c.finishSending();

        EXPECT_TRUE (c.closedByServer());
    }

    // Still serving.
    Client after (server->getPort());
    auto list = after.devList();
    ASSERT_TRUE (list.has_value());
    EXPECT_EQ (1u, get32 (list->data() + 8));
}

TEST_F (UsbIpUnitTest, TimedOutAndLateRepliesFollowTheFaultPlan)
{
    for (auto kind : { BootloaderFault::Kind::timeout, BootloaderFault::Kind::late })
    {
        SCOPED_TRACE (BootloaderFault::describe (kind));
        auto options = optionsFor (true);
        // Transfers are counted from 0: the identify OUT is number 0, so number 1 is the IN that
        // reads its reply.
        options.faults = { BootloaderFault { kind, 1 } };   // the first IN
        serve (options);
        Client c (server->getPort());
        ASSERT_EQ (0u, c.import().first);

        c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));
        const auto firstIn = c.submit (1, true, 4);
        EXPECT_FALSE (c.next (30).has_value());
        const auto unlink = c.unlink (firstIn);
        auto r = c.next();
        ASSERT_TRUE (r.has_value());
        EXPECT_EQ (unlink, r->seqNum);
        EXPECT_EQ (-104, r->status);

        // The host asks again: a lost reply leaves nothing to read until the command is repeated,
        // a late one is what the next read gets at once.
        const auto secondIn = c.submit (1, true, 4);
        // For a lost reply the same short wait has to end with nothing, while a late one has to
        // arrive within it.
        auto second = c.next (30);

        if (kind == BootloaderFault::Kind::late)
        {
            ASSERT_TRUE (second.has_value());
            EXPECT_EQ (secondIn, second->seqNum);
            EXPECT_EQ (0xFFEF0010u, leWordAt (second->data));
        }
        else
        {
            EXPECT_FALSE (second.has_value());
            // replyTo() drops whatever comes before its own reply, so the check below also needs
            // this OUT to be confirmed before the waiting IN completes.
            c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));   // its OUT completes
            auto answered = c.next();
            ASSERT_TRUE (answered.has_value());
            EXPECT_EQ (secondIn, answered->seqNum);
            EXPECT_EQ (0xFFEF0010u, leWordAt (answered->data));
        }

        server.reset();
    }
}

TEST_F (UsbIpUnitTest, UnplugAndPowerLossDropTheDeviceAndItComesBack)
{
    for (auto kind : { BootloaderFault::Kind::unplug, BootloaderFault::Kind::powerLoss })
    {
        SCOPED_TRACE (BootloaderFault::describe (kind));
        auto options = optionsFor (true, 0xFFFF);   // version record erased: it boots into its bootloader again
        options.faults = { BootloaderFault { kind, 2 } };
        // Leaves time to connect and see the empty list before the unit returns.
        options.replugAfterMs = 100;
        serve (options);

        {
            Client c (server->getPort());
            ASSERT_EQ (0u, c.import().first);
            c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));
            c.replyTo (c.submit (1, true, 4));
            // The identify above used transfers 0 and 1. This one sets off the fault, so the next
            // header is the malformed one and not a confirmation.
            c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord));   // transfer 2: the fault
            auto malformed = c.next();
            ASSERT_TRUE (malformed.has_value());
            EXPECT_NE (3u, malformed->command);
            EXPECT_TRUE (c.closedByServer());
        }

        if (kind == BootloaderFault::Kind::unplug)
        {
            Client lister (server->getPort());
            auto list = lister.devList();
            ASSERT_TRUE (list.has_value());
            EXPECT_EQ (0u, get32 (list->data() + 8));
        }

        // After the drop, importing again has to wait until the unit has come back into its
        // bootloader.
        ASSERT_TRUE (eventually ([&] { return server->getUnit().getState() == UnitState::bootloader; }));
        Client c (server->getPort());
        EXPECT_EQ (0u, c.import().first);
        server.reset();
    }
}

TEST_F (UsbIpUnitTest, ADelayedReplyComesLateAndLaterRepliesQueueBehindIt)
{
    auto options = optionsFor (true);
    // The transfer index of -1 leaves the fault to the command code instead: the second command
    // 0x10 gets its reply 300 ms late.
    options.faults = { BootloaderFault { BootloaderFault::Kind::delayed, -1, 0x10, 2, 300 } };   // the 2nd identify's reply
    serve (options);
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    // Sends one command and reads its reply. A missing or short reply gives 0, which matches
    // neither expected word, so the comparison fails instead of reading absent data.
    const auto exchange = [&] (uint32_t command)
    {
        c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (command)));
        auto r = c.replyTo (c.submit (1, true, 4));
        return r.has_value() && r->data.size() == 4 ? leWordAt (r->data) : 0u;
    };

    // Both replies carry the value in the low half and its complement in the high half: 0x0107
    // goes with 0xFEF8.
    const uint32_t identifyReply = 0xFFEF0010u, versionReply = 0xFEF80107u;
    constexpr uint32_t versionWord = 0xEE5A11A5;
    ASSERT_EQ (identifyReply, exchange (identifyWord));

    // The host gives up on the delayed reply and asks something else, as a retry would.
    const auto started = std::chrono::steady_clock::now();
    // The clock was started just before this command, so the time measured covers the whole delay.
    c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (identifyWord)));
    const auto firstIn = c.submit (1, true, 4);
    EXPECT_FALSE (c.next (100).has_value());
    // Unlinking the read cancels only the read. The delayed reply stays queued for the next one.
    EXPECT_EQ (-104, c.replyTo (c.unlink (firstIn))->status);
    c.replyTo (c.submit (1, false, 4, Bytes (8, 0), leWord (versionWord)));

    // The next read gets the old reply once it is due; the version's reply waits behind it.
    const auto secondIn = c.submit (1, true, 4);
    auto second = c.next (1000);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE (second.has_value());
    EXPECT_EQ (secondIn, second->seqNum);
    EXPECT_EQ (identifyReply, leWordAt (second->data));
    // Slightly below the 300 ms delay, to allow for timer rounding. An earlier arrival would mean
    // that the delay was not kept.
    EXPECT_GE (waited, 290);
    auto third = c.replyTo (c.submit (1, true, 4));
    ASSERT_TRUE (third.has_value());
    EXPECT_EQ (versionReply, leWordAt (third->data));

    // With the queue empty, replies come straight from the unit again.
    EXPECT_EQ (versionReply, exchange (versionWord));
    EXPECT_EQ (identifyReply, exchange (identifyWord));
}

TEST_F (UsbIpUnitTest, PowerLossWhileAPageIsProgrammedLeavesItHalfWritten)
{
    using namespace QuenrowSim;
    auto options = optionsFor (true, 0xFFFF);
    // Tied to the first program command instead of a transfer number, so the chunks that load the
    // page do not have to be counted.
    options.faults = { BootloaderFault { BootloaderFault::Kind::powerLoss, -1, Wire::cmdProgramPage, 1 } };
    serve (options);
    Client c (server->getPort());
    ASSERT_EQ (0u, c.import().first);

    const auto block = [&] (const std::vector<uint32_t>& words)
    {
        Bytes b;
        for (auto w : words) { auto le = leWord (w); b.insert (b.end(), le.begin(), le.end()); }
        return c.submit (1, false, (uint32_t) b.size(), Bytes (8, 0), b);
    };

    std::vector<uint32_t> page (Wire::pageWords);
    // Each word differs, so a shifted or swapped chunk would show in the comparison.
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = 0x1000u + (uint32_t) i;

    for (int chunk = 0; chunk < Wire::numChunks; ++chunk)
    {
        // Each chunk has a command code of its own, counted up from cmdFirstChunk, followed by its
        // share of the page. The min() cuts the last chunk off at the end of the page.
        std::vector<uint32_t> words { Wire::commandWord ((uint8_t) (Wire::cmdFirstChunk + chunk)) };
        for (int i = chunk * Wire::wordsPerChunk; i < std::min ((chunk + 1) * Wire::wordsPerChunk, Wire::pageWords); ++i)
            words.push_back (page[(size_t) i]);
        c.replyTo (block (words));
        c.replyTo (c.submit (1, true, 4));
    }

    ASSERT_TRUE (server->getUnit().holdsCompletePage());
    const uint32_t pageNumber = 6;
    // The page number is sent along with its complement, here 6 and 0xFFFFFFF9. No reply is
    // awaited, because the power is lost during this command.
    block ({ Wire::commandWord (Wire::cmdProgramPage), pageNumber, ~pageNumber });
    EXPECT_TRUE (c.closedByServer());

    const auto written = server->getUnit().getPage ((int) pageNumber);
    ASSERT_EQ ((size_t) Wire::pageWords, written.size());
    // Of the page's 256 words the first 128 are written, and the rest still read as erased.
    EXPECT_EQ (std::vector<uint32_t> (page.begin(), page.begin() + 128), std::vector<uint32_t> (written.begin(), written.begin() + 128));
    EXPECT_EQ (std::vector<uint32_t> (128, Wire::erasedWord), std::vector<uint32_t> (written.begin() + 128, written.end()));
    EXPECT_TRUE (eventually ([&] { return server->getUnit().getState() == UnitState::bootloader; }));
}

TEST_F (UsbIpUnitTest, StateFileTellsWhetherTheFlashHoldsTheExpectedImage)
{
    juce::TemporaryFile folder;
    const auto dir = folder.getFile();
    const auto image = QuenrowSim::ContainerBuilder (0x0010, "3.0").withCodePages (4, 20);
    const auto container = image.build();
    const auto imageFile = dir.getChildFile ("firmware.fw");
    ASSERT_TRUE (dir.createDirectory());
    ASSERT_TRUE (imageFile.replaceWithData (container.getData(), container.getSize()));

    auto options = optionsFor (true, 0xFFFF);
    options.stateDir = dir.getChildFile ("state");
    options.expectedImage = imageFile;
    serve (options);

    // Loads the file again on each call, so every check sees what was written last.
    auto state = [&] { return options.stateDir.getChildFile ("state.txt").loadFileAsString(); };
    EXPECT_TRUE (state().contains ("state=bootloader\n"));
    EXPECT_TRUE (state().contains ("flashMatchesImage=no\n"));
    // The minor number takes the low seven bits and the major number sits above them: 3.0 gives 3
    // * 128 + 0 = 0x0180, just as 2.7 gives 0x0107.
    EXPECT_TRUE (state().contains ("expectedVersion=0x0180\n"));

    auto& unit = server->getUnit();
    for (int page = 4; page <= 20; ++page)
    {
        const auto data = image.patternFor ((juce::uint32) page);
        // Puts the image's own content into pages 4 to 20 directly, without going through the
        // bootloader's commands.
        unit.setPage (page, std::vector<uint32_t> (data.begin(), data.end()));
    }

    unit.setPage (25, std::vector<uint32_t> (256, 0));   // a stale code page the image does not carry
    // Written again after the pages change, so that the checks see the new flash content. The
    // extra page does not spoil the match; it shows only in the line about unused pages.
    server->writeStateFile();
    EXPECT_TRUE (state().contains ("flashMatchesImage=yes\n"));
    EXPECT_TRUE (state().contains ("unusedCodePagesErased=no\n"));

    unit.setPage (25, std::vector<uint32_t> (256, 0xFFFFFFFF));
    unit.setPage (40, std::vector<uint32_t> (256, 0));        // beyond the code pages of a 3.0 image
    server->writeStateFile();
    EXPECT_TRUE (state().contains ("unusedCodePagesErased=yes\n"));

    server->stop();
    // 128 KiB is room for 128 pages of 256 four-byte words.
    EXPECT_EQ (128 * 1024, options.stateDir.getChildFile ("flash.bin").getSize());
    EXPECT_TRUE (options.stateDir.getChildFile ("transcript.txt").existsAsFile());
    dir.deleteRecursively();
}

TEST (UsbIpUnitOptions, CommandLineIsReadWholeOrRefused)
{
    juce::String error;
    auto o = ServerOptions::parse (juce::StringArray ({ "--listen", "3240", "--model", "cadenzor", "--version", "3.5-beta",
                                                        "--state-dir", "/tmp/x", "--old-firmware", "--start", "bootloader",
                                                        "--fault", "late@17", "--fault", "late:1500@crc#21", "--fault", "powerloss@0x37#3",
                                                        "--replug-after-ms", "250", "--restart-ms", "0" }), error);
    ASSERT_TRUE (o.has_value()) << error;
    EXPECT_EQ (3240, o->port);
    EXPECT_EQ (0x0001, o->modelCode);
    // 3.5 is 3 * 128 + 5 = 0x0185, and the beta suffix adds 0x4000.
    EXPECT_EQ (0x4185, o->versionRecord);
    EXPECT_TRUE (o->oldFirmware);
    EXPECT_TRUE (o->startInBootloader);
    ASSERT_EQ (3u, o->faults.size());
    // Three forms of fault: late@17 names a transfer, late:1500@crc#21 adds a delay and names the
    // 21st command of a kind, and powerloss@0x37#3 gives the command code as a number.
    EXPECT_EQ (BootloaderFault::Kind::late, o->faults[0].kind);
    EXPECT_EQ (17, o->faults[0].transferIndex);
    // The same word "late" becomes another kind once it has a delay in milliseconds.
    EXPECT_EQ (BootloaderFault::Kind::delayed, o->faults[1].kind);
    EXPECT_EQ (1500, o->faults[1].delayMs);
    EXPECT_EQ (0x30, o->faults[1].commandCode);
    EXPECT_EQ (21, o->faults[1].occurrence);
    // -1 marks a fault that waits for a command and not for a transfer number.
    EXPECT_EQ (-1, o->faults[1].transferIndex);
    EXPECT_EQ (BootloaderFault::Kind::powerLoss, o->faults[2].kind);
    EXPECT_EQ (0x37, o->faults[2].commandCode);
    EXPECT_EQ (3, o->faults[2].occurrence);
    EXPECT_EQ (250, o->replugAfterMs);
    EXPECT_EQ (0, o->restartMs);

    const juce::StringArray base { "--listen", "3240", "--model", "tikka2", "--version", "erased", "--state-dir", "/tmp/x" };
    // A complete, plain command line has to pass first; otherwise the refusals below could all
    // come from something they have in common.
    ASSERT_TRUE (ServerOptions::parse (base, error).has_value()) << error;

    // Most entries change or leave out one thing. Minor version 128 needs an eighth bit, a delay
    // or an occurrence of 0 is refused, and the last line ends with an option that has no value.
    const std::vector<juce::StringArray> refused {
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7" },                 // no state folder
        { "--listen", "0", "--model", "tikka2", "--version", "2.7", "--state-dir", "d" },
        { "--listen", "3240", "--model", "tikka3", "--version", "2.7", "--state-dir", "d" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.128", "--state-dir", "d" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7-gamma", "--state-dir", "d" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "unplug" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "melt@3" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "late:0@3" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "late:1500@crc#0" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "late:1500@melt#2" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--fault", "timeout@crc" },
        { "--listen", "3240", "--model", "tikka2", "--version", "2.7", "--state-dir", "d", "--restart-ms" },
    };

    for (auto& args : refused)
        EXPECT_FALSE (ServerOptions::parse (args, error).has_value()) << args.joinIntoString (" ");
}
