#pragma once

#include "FirmwareFile.h"
#include "FirmwareList.h"

namespace Quenrow
{

/**
    An offline firmware package: a folder holding the firmware list exactly as the server sent it
    for one model (list-<model>.txt) and containers (firmware-<model>-<version>.fw, pre-releases
    included, all side by side). Everything in it is read as hostile: only regular files, at
    most as many bytes as a download may bring, parsed and checked by the very code that checks
    a download, with the same outcomes. The digest a container must match comes from the saved list.

    "fetch" writes one; an upgrade from a folder reads one instead of the firmware server.
*/
class FirmwareFolder
{
public:
    /** "list-cadenzor.txt", "list-tikka2.txt"; the model's server word, so nothing from outside chooses it. */
    static juce::String getListFileName (DeviceID model);

    /** "firmware-<model>-<version>.fw" from the canonical version text (digits, dots, -beta, -alpha). */
    static juce::String getFirmwareFileName (DeviceID model, const FirmwareVersion& version);

    /** Reads and parses the model's list: record.targetDevice and record.firmwareList as a
        download fills them. A missing, unreadable or overlong file is a failed download, and
        the diagnostic sink gets one line naming the file and why (the user's message can only
        say that the download failed). */
    static FirmwareList::Outcome readList (const juce::File& folder, DeviceID model, FirmwareDownloader& record,
                                           const HttpClient::DiagnosticSink& diagnostics);

    /** Reads the entry's container for record.targetDevice into record.imageData and checks it
        as a downloaded one; a missing, unreadable or overlong file is a failed download. */
    static FirmwareFile::Outcome readAndVerify (const juce::File& folder, const FirmwareListEntry& entry, FirmwareDownloader& record,
                                                const HttpClient::DiagnosticSink& diagnostics);

    /** Writes the list body as served and the container, each whole or not at all (a temporary
        file beside it, renamed). Creates the folder when missing. False with error set. */
    static bool write (const juce::File& folder, DeviceID model, const juce::MemoryBlock& listBody,
                       const FirmwareVersion& version, const juce::MemoryBlock& container, juce::String& error);
};

} // namespace Quenrow
