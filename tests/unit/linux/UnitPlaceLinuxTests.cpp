// Linux: a MIDI port's place through its sound card and sysfs, on a tree laid out as the kernel's.
// (This machine has no sound cards and no USB; the rig's guest has both.)
#include <gtest/gtest.h>
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_core/native/UsbSysfs_linux.h>
#include <unistd.h>

using Quenrow::UsbSysfs;

namespace
{
    /** A sysfs of its own in a temporary folder: directories, attributes and the card links. */
    struct FakeSysfs
    {
        FakeSysfs()    { root.createDirectory(); }
        ~FakeSysfs()   { root.deleteRecursively(); }

        juce::File directory (const juce::String& path)
        {
            auto dir = root.getChildFile (path);
            dir.createDirectory();
            return dir;
        }

        // A USB device directory with the attributes the kernel gives it.
        juce::File usbDevice (const juce::String& path, const juce::String& busnum, const juce::String& devpath)
        {
            auto dir = directory (path);
            dir.getChildFile ("busnum").replaceWithText (busnum + "\n");
            dir.getChildFile ("devpath").replaceWithText (devpath + "\n");
            return dir;
        }

        void card (int number, const juce::File& device)
        {
            const auto cardDir = directory ("class/sound/card" + juce::String (number));
            ASSERT_EQ (::symlink (device.getFullPathName().toRawUTF8(), cardDir.getChildFile ("device").getFullPathName().toRawUTF8()), 0);
        }

        juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("sysfs", "", false);
    };

    std::string placeOf (const UsbSysfs& sysfs, int card)
    {
        return Quenrow::describePlace (sysfs.placeOfSoundCard (card)).toStdString();
    }
}

TEST (UnitPlaceOnLinux, ASoundCardsPlaceIsItsUSBDevicesNameWhereBusnumAndDevpathAgree)
{
    FakeSysfs fake;
    const juce::String pci ("devices/pci0000:00/0000:00:14.0/usb1");

    // snd-usb-audio makes the card on the USB interface, below the device behind a hub.
    fake.usbDevice (pci + "/1-2", "1", "2");
    fake.usbDevice (pci + "/1-2/1-2.4", "1", "2.4");
    fake.card (1, fake.directory (pci + "/1-2/1-2.4/1-2.4:1.0"));

    // The rig's guest: a unit on vhci-hcd's first port.
    fake.usbDevice ("devices/platform/vhci_hcd.0/usb3/3-1", "3", "1");
    fake.card (2, fake.directory ("devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0"));

    // A card made on the device itself.
    fake.card (3, fake.usbDevice (pci + "/1-5", "1", "5"));

    // No USB: the built-in sound of the computer.
    fake.card (0, fake.directory ("devices/pci0000:00/0000:00:1f.3"));

    // What the attributes deny: a name the kernel did not give.
    fake.card (4, fake.directory (pci + "/1-6/1-6:1.0"));
    fake.usbDevice (pci + "/1-7", "2", "7");
    fake.card (5, fake.directory (pci + "/1-7/1-7:1.0"));
    fake.usbDevice (pci + "/1-8", "1", "9");
    fake.card (6, fake.directory (pci + "/1-8/1-8:1.0"));

    // A link out of the tree leads nowhere it may read.
    const auto outside = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("outside", "", false);
    outside.getChildFile ("1-9").createDirectory();
    fake.card (7, outside.getChildFile ("1-9"));

    const UsbSysfs sysfs (fake.root);
    EXPECT_EQ (placeOf (sysfs, 1), "1-2.4");
    EXPECT_EQ (placeOf (sysfs, 2), "3-1");
    EXPECT_EQ (placeOf (sysfs, 3), "1-5");

    for (int card : { 0, 4, 5, 6, 7, 8, -1, 256 })
        EXPECT_EQ (placeOf (sysfs, card), "unknown") << card;

    outside.deleteRecursively();
}

TEST (UnitPlaceOnLinux, TheRealSeamFindsNoPlaceForAPortOfNoCard)
{
    // Without ALSA's sequencer (this machine) no client has a card; on the rig, client 0 is the
    // System client, which belongs to no card.
    Quenrow::JuceMidiPorts ports;

    for (const auto* identifier : { "0-0", "191-0", "20-x", "" })
        EXPECT_FALSE (ports.getPlaceOf (identifier).has_value()) << identifier;

    EXPECT_FALSE (UsbSysfs().placeOfSoundCard (255).has_value());
}
