// Writes the seed corpora of the fuzz targets: container files from the container builder,
// list bodies naming them, and the wire tables' SysEx replies and bootloader exchanges.
// Usage: quenrow_fuzz_seeds OUTPUT_DIR
#include "FuzzedUsbHost.h"
#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_sim/SimWire.h>
#include <iostream>

using QuenrowSim::ContainerBuilder;
namespace Wire = QuenrowSim::Wire;
using QuenrowFuzz::FuzzedUsbHost;

namespace
{
    class SeedFolder
    {
    public:
        // Empties the target's folder first, so seeds of an earlier run do not linger under higher
        // numbers; anything else kept in that folder goes too.
        SeedFolder (const juce::File& root, const juce::String& target) : folder (root.getChildFile (target))
        {
            folder.deleteRecursively();
            folder.createDirectory();
        }

        // The number restarts at 0 in each folder, so the order of the calls fixes the names:
        // seed-0, seed-1 and so on.
        void add (const void* data, size_t size)
        {
            folder.getChildFile ("seed-" + juce::String (count++)).replaceWithData (data, size);
        }

        void add (const juce::MemoryBlock& block)           { add (block.getData(), block.getSize()); }
        void add (const std::vector<juce::uint8>& bytes)    { add (bytes.data(), bytes.size()); }
        // The byte count leaves out the terminating zero, so the seed holds the text alone.
        void add (const juce::String& text)                 { add (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

    private:
        juce::File folder;
        int count = 0;
    };

    /** Bytes the fuzzed USB host reads for a run of bootloader operations that all go well. */
    class ExchangeScript
    {
    public:
        // The fuzz target takes this byte modulo 7 to choose the link call, so 0 to 6 each name
        // one. The stream has no lengths or markers: one byte too many or too few shifts the
        // meaning of everything after it.
        void operation (int op)                 { bytes.push_back ((juce::uint8) op); }
        // All flag bits clear: the device is listed, and opening, claiming and configuration reads
        // succeed.
        void deviceList()                       { bytes.push_back (0); }
        void out()                              { bytes.push_back (FuzzedUsbHost::ok); }

        // The reply follows its fate byte lowest byte first, as FuzzInput::word puts it together:
        // 0xC0 becomes 00 C0 00 00 00.
        void in (juce::uint32 reply)
        {
            bytes.push_back (FuzzedUsbHost::ok);

            for (int b = 0; b < 4; ++b)
                bytes.push_back ((juce::uint8) (reply >> (8 * b)));
        }

        void exchange (juce::uint32 reply)      { out(); in (reply); }

        // Public so that a script can also push a failing fate, which has no reply word after it.
        std::vector<juce::uint8> bytes;
    };

    // The upper half is the complement of the lower, which the bootloader target checks on
    // accepted data words: 0x1234 gives 0xEDCB1234.
    juce::uint32 dataReply (juce::uint16 value)   { return ((juce::uint32) (juce::uint16) ~value << 16) | value; }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "Usage: quenrow_fuzz_seeds OUTPUT_DIR\n";
        return 2;
    }

    // A relative OUTPUT_DIR is resolved against the working directory.
    const juce::File root (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    // Containers, as published and with one defect each.
    const std::vector<ContainerBuilder> containers {
        ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 4),
        ContainerBuilder (Wire::modelTikkaII, juce::String ("2.7")).withCodePages (4, 6),
        ContainerBuilder (Wire::modelCadenzor, juce::String ("4.1-beta")).withCodePages (30, 31),
        ContainerBuilder (Wire::modelCadenzor, juce::String ("1.2-alpha")).addPage (0x80000005u, {}),
        ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 5).withBrokenPageCRC (1),
        ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 5).withBrokenFileCRC(),
        ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 4).withFormatVersion (257),
        ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 4).withPageCountField (2),
    };

    SeedFolder files (root, "fuzz_firmware_file");
    SeedFolder lists (root, "fuzz_firmware_list");
    juce::StringArray entries;

    // Each container gives both a file seed and a "version:digest" list entry. The entries keep
    // the containers' order, and the list seeds below rely on it: index 0 is the good 3.0 file,
    // index 1 the 2.7 one.
    for (const auto& builder : containers)
    {
        const auto file = builder.build();
        files.add (file);
        entries.add (builder.getVersionText() + ":" + ContainerBuilder::digestOf (file));
    }

    lists.add ("FWLIST:" + entries.joinIntoString (";"));
    lists.add ("FWLIST:" + entries[0]);
    // The same digest in upper case, with spaces around the version and a line end after it, to
    // exercise the parser's handling of case and white space.
    lists.add ("FWLIST: 3.0-BETA : " + ContainerBuilder::digestOf (containers[0].build()).toUpperCase() + "\r\n");
    // Cutting at the first colon leaves only the digest; the closing semicolon puts an empty item
    // at the end of the list.
    lists.add ("FWLIST:2.7:" + entries[1].fromFirstOccurrenceOf (":", false, false) + ";");
    lists.add (juce::String ("FWLIST:"));
    lists.add (juce::String ("<html><body>Not Found</body></html>"));

    // Version texts and blobs: two blob bytes, then the text.
    SeedFolder versions (root, "fuzz_firmware_version");

    // The blob bytes are the same for each text, so these seeds differ in their text only.
    for (auto* text : { "2.7", "3.0-beta", "127.127-alpha", " 1.2-BETA ", "0.0", "1.02", "1.2.3", "1.2-beta-alpha", "-1.2", "Invalid firmware" })
    {
        const auto blob = Wire::versionBlob (2, 7, 1);
        juce::MemoryBlock seed;
        seed.append (&blob, 2);
        seed.append (text, strlen (text));
        versions.add (seed);
    }

    // SysEx replies from the wire tables.
    SeedFolder sysEx (root, "fuzz_sysex_replies");
    sysEx.add (std::vector<juce::uint8> { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04, 0xF7 });
    sysEx.add (std::vector<juce::uint8> { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF7 });

    // The payload leaves out the 0xF0 and 0xF7 around it: 164 makes a reply of 166 bytes.
    for (int payload : { 164, 224 })
    {
        std::vector<juce::uint8> reply ((size_t) payload + 2, 0x11);
        reply.front() = 0xF0;
        reply.back() = 0xF7;
        const juce::uint8 tail[] = { 0x04, 0x00, 0x02, 0x00 };
        // Five back from the end puts the four tail bytes right before 0xF7: indices 161 to 164 of
        // 166.
        std::copy (std::begin (tail), std::end (tail), reply.end() - 5);
        sysEx.add (reply);
    }

    // Bootloader exchanges as the device answers them: open, identify, version, a command,
    // a whole page, a CRC verdict each way with the page programmed on the match, and a ping
    // of the open link.
    SeedFolder bootloader (root, "fuzz_bootloader_replies");
    ExchangeScript script;
    script.operation (0); script.deviceList();
    script.operation (1); script.exchange (dataReply (Wire::modelTikkaII));
    script.operation (2); script.exchange (dataReply (Wire::versionBlob (2, 7)));
    script.operation (3); script.exchange (0xC0);
    script.operation (4);

    // Each chunk is answered on its own: 0xC1 for all but the last, whose 0xC0 ends the page.
    for (int chunk = 0; chunk < Wire::numChunks; ++chunk)
        script.exchange (chunk == Wire::numChunks - 1 ? 0xC0u : 0xC1u);

    // The matching verdict must come before operation 5: without a verified page no program block
    // is sent, and the bytes meant for that exchange would be read by later operations.
    script.operation (6); script.exchange (0xC7);
    script.operation (5); script.exchange (0xC0);
    script.operation (6); script.exchange (0xD7);
    // With the link already open, this connection check also takes an exchange, which the first
    // one did not.
    script.operation (0); script.deviceList(); script.exchange (dataReply (Wire::modelTikkaII));
    bootloader.add (script.bytes);

    ExchangeScript vanishing;
    vanishing.operation (0); vanishing.deviceList();
    // The first chunk is answered, then the device is gone at the next transfer, in the middle of
    // the page.
    vanishing.operation (4); vanishing.exchange (0xC1); vanishing.bytes.push_back (FuzzedUsbHost::noDevice);
    vanishing.operation (0); vanishing.deviceList();
    // The command goes out but its reply times out. The input ends here, so further reads by the
    // link get zeros.
    vanishing.operation (1); vanishing.out(); vanishing.bytes.push_back (FuzzedUsbHost::timedOut);
    bootloader.add (vanishing.bytes);

    std::cout << "Seeds written to " << root.getFullPathName() << "\n";
    return 0;
}
