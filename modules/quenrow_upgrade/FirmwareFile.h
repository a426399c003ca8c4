#pragma once

#include "FirmwareDownloader.h"
#include "HttpClient.h"

namespace Quenrow
{

/**
    A published firmware file in its "Qrw FW" container: where it lives on the server,
    and the checks it must pass before anything is sent to the device.

    Layout (little-endian): "Qrw FW", format version 256, signed page count N, device code,
    version blob, 16-byte IV, N page records (page word, page CRC, 256 data words), and a
    CRC over the eight header words followed by every page CRC.
*/
class FirmwareFile
{
public:
    enum class Outcome { valid, downloadFailed, invalid, newerFormat };

    static constexpr juce::uint16 supportedFormatVersion = 256;
    static constexpr int headerBytes = 32;
    static constexpr int pageRecordBytes = 1032;
    static constexpr juce::uint32 firstCodePage = 4;
    static constexpr juce::uint32 lastPage = 127;
    static constexpr int fileCRCBytes = 4;

    /** The largest valid file: every code page once. */
    static constexpr size_t largestFileBytes = (lastPage - firstCodePage + 1) * pageRecordBytes + headerBytes + fileCRCBytes;

    /** The cap is far above largestFileBytes, so that a file of a later, larger format still
        reaches the format check and its own message. A transfer below 512 bytes a second for
        20 s is dropped, and the deadline lets the largest valid file through at that floor:
        15 s to connect, 128,004 B at 512 B/s (251 s) and 4 s for the rest: 270 s. */
    static constexpr size_t maxBodyBytes = 4 * 1024 * 1024;
    static constexpr int lowSpeedFloorBytesPerSecond = 512;
    static constexpr int connectMs = 15000;
    static constexpr int totalMs = connectMs + (int) ((largestFileBytes + lowSpeedFloorBytesPerSecond - 1) / lowSpeedFloorBytesPerSecond) * 1000 + 4000;
    static constexpr HttpClient::Limits requestLimits { 10000, connectMs, totalMs, lowSpeedFloorBytesPerSecond, 20, maxBodyBytes };

    /** serverURL, then "beta/" or "alpha/" for pre-releases, then "firmware-<model>-<version>.fw". */
    static juce::URL getLocation (const juce::String& serverURL, DeviceID model, const FirmwareVersion& version);

    /** Fetches the entry's file for record.targetDevice into record.imageData and checks it.
        A file URL is read from disk. The image is kept only when the outcome is valid. */
    static Outcome downloadAndVerify (HttpClient& client, const juce::String& serverURL,
                                      const FirmwareListEntry& entry, FirmwareDownloader& record);

    /** Checks the file already in record.imageData against the entry and record.targetDevice, in the
        order the outcomes are ranked. Fills numPages and usedPageNumbers on success; on any other
        outcome empties imageData and leaves no pages described. */
    static Outcome verify (FirmwareDownloader& record, const FirmwareListEntry& entry);

    /** Lower-case hex SHA-256 of a whole file, as the firmware list carries it. */
    static juce::String getDigest (const juce::MemoryBlock& data);
};

} // namespace Quenrow
