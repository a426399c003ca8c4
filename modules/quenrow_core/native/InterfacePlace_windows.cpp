#include "InterfacePlace_windows.h"
#include "../WindowsUsbLocation.h"
#include <windows.h>
#include <initguid.h>   // the property keys and interface class below are defined here, not only declared
#include <devpkey.h>
#include <usbiodef.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <vector>

namespace Quenrow
{

namespace
{
    // Between a MIDI interface and its USB device: the function's node, perhaps a node of the
    // audio stack. Below the root hub: at most UnitPlace::maxDepth USB nodes.
    constexpr int nodesToClimb = 8;

    // libusb stops numbering at 255 buses.
    constexpr DWORD devicesToScan = 4096;

    struct DeviceInfoSet
    {
        explicit DeviceInfoSet (HDEVINFO s) : set (s) {}
        ~DeviceInfoSet()                        { if (isValid()) SetupDiDestroyDeviceInfoList (set); }
        bool isValid() const noexcept           { return set != INVALID_HANDLE_VALUE; }

        HDEVINFO set;
        JUCE_DECLARE_NON_COPYABLE (DeviceInfoSet)
    };

    juce::String instanceIdOf (DEVINST node)
    {
        WCHAR id[MAX_DEVICE_ID_LEN + 1] = {};

        if (CM_Get_Device_IDW (node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            return {};

        return juce::String (id);
    }

    std::optional<DEVINST> parentOf (DEVINST node)
    {
        DEVINST parent = 0;
        return CM_Get_Parent (&parent, node, 0) == CR_SUCCESS ? std::optional<DEVINST> (parent) : std::nullopt;
    }

    // A string property (for a string list: its first string), bounded.
    juce::String stringProperty (DEVINST node, const DEVPROPKEY& key)
    {
        WCHAR text[1024] = {};
        DEVPROPTYPE type = 0;
        ULONG size = (ULONG) sizeof (text) - sizeof (WCHAR);

        if (CM_Get_DevNode_PropertyW (node, &key, &type, reinterpret_cast<PBYTE> (text), &size, 0) != CR_SUCCESS)
            return {};

        if (type != DEVPROP_TYPE_STRING && type != DEVPROP_TYPE_STRING_LIST)
            return {};

        return juce::String (text);
    }

    std::optional<int> addressOf (DEVINST node)
    {
        UINT32 address = 0;
        DEVPROPTYPE type = 0;
        ULONG size = sizeof (address);

        if (CM_Get_DevNode_PropertyW (node, &DEVPKEY_Device_Address, &type, reinterpret_cast<PBYTE> (&address), &size, 0) != CR_SUCCESS
             || type != DEVPROP_TYPE_UINT32 || address < 1 || address > 255)
            return {};

        return (int) address;
    }

    // In libusb's order, so that both read the same number.
    std::optional<int> portOf (DEVINST node)
    {
        if (const auto port = WindowsUsbLocation::portFromLocationInformation (stringProperty (node, DEVPKEY_Device_LocationInfo)))
            return port;

        if (const auto port = WindowsUsbLocation::portFromLocationPath (stringProperty (node, DEVPKEY_Device_LocationPaths)))
            return port;

        return addressOf (node);
    }

    std::optional<DEVINST> nodeOfInterface (const juce::String& interfacePath)
    {
        DeviceInfoSet devices (SetupDiCreateDeviceInfoList (nullptr, nullptr));

        if (! devices.isValid())
            return {};

        SP_DEVICE_INTERFACE_DATA interfaceData {};
        interfaceData.cbSize = sizeof (interfaceData);

        if (! SetupDiOpenDeviceInterfaceW (devices.set, interfacePath.toWideCharPointer(), 0, &interfaceData))
            return {};

        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW (devices.set, &interfaceData, nullptr, 0, &size, nullptr);

        if (size < sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W) || size > 65536)
            return {};

        std::vector<juce::uint8> buffer (size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*> (buffer.data());
        detail->cbSize = sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA info {};
        info.cbSize = sizeof (info);

        if (! SetupDiGetDeviceInterfaceDetailW (devices.set, &interfaceData, detail, size, nullptr, &info))
            return {};

        return info.DevInst;
    }

    // As libusb 1.0.26 numbers buses: over every present device with an interface, the n-th one
    // that has a USB host controller interface is bus n.
    std::optional<int> busNumberOf (DEVINST hostController)
    {
        DeviceInfoSet devices (SetupDiGetClassDevsW (nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));

        if (! devices.isValid())
            return {};

        int bus = 0;

        for (DWORD index = 0; index < devicesToScan && bus < 255; ++index)
        {
            SP_DEVINFO_DATA info {};
            info.cbSize = sizeof (info);

            if (! SetupDiEnumDeviceInfo (devices.set, index, &info))
                break;

            SP_DEVICE_INTERFACE_DATA interfaceData {};
            interfaceData.cbSize = sizeof (interfaceData);

            if (! SetupDiEnumDeviceInterfaces (devices.set, &info, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, 0, &interfaceData))
                continue;

            ++bus;

            if (info.DevInst == hostController)
                return bus;
        }

        return {};
    }
}

std::optional<UnitPlace> InterfacePlace::find (const juce::String& interfacePath)
{
    auto node = nodeOfInterface (interfacePath);

    // Up to the USB device: past the function's node (composite devices) and any node above the interface's.
    for (int level = 0; node && ! WindowsUsbLocation::isUsbDevice (instanceIdOf (*node)); ++level)
        node = level < nodesToClimb ? parentOf (*node) : std::nullopt;

    if (! node)
        return {};

    // Each USB node's port on its hub, up to the root hub, whose parent is the host controller.
    std::vector<int> ports;

    while (node && ! WindowsUsbLocation::isUsbRootHub (instanceIdOf (*node)))
    {
        const auto port = WindowsUsbLocation::isUsbDevice (instanceIdOf (*node)) ? portOf (*node) : std::nullopt;

        if (! port || (int) ports.size() == UnitPlace::maxDepth)
            return {};

        ports.insert (ports.begin(), *port);
        node = parentOf (*node);
    }

    if (! node)
        return {};

    const auto hostController = parentOf (*node);
    const auto bus = hostController ? busNumberOf (*hostController) : std::nullopt;
    return bus ? UnitPlace::fromNumbers (*bus, ports) : std::nullopt;
}

} // namespace Quenrow
