/*
 * Lets a local folder take the place of the firmware server. The two readers load a file under a
 * size cap and pass its bytes to FirmwareList::parse() or FirmwareFile::verify(), as the download
 * path does. readList() goes first, because it sets the targetDevice and entries that
 * readAndVerify() needs to find a container. write() stores both files under the names the readers
 * look for.
 */
#include "FirmwareFolder.h"
#include "RegularFile.h"

namespace Quenrow
{

namespace
{
    // The reason for a failure goes only to the sink, which may be null; callers just see false
    // and report a failed download.
    bool readBounded (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data,
                      const HttpClient::DiagnosticSink& diagnostics)
    {
        juce::String why;

        if (RegularFile::read (file, maxBytes, data, why))
            return true;

        if (diagnostics != nullptr)
            diagnostics ("Could not read " + file.getFullPathName() + ": " + why);

        return false;
    }

    // A name of ours is one plain component; refuse anything else rather than write beside the folder.
    bool isPlainName (const juce::String& name)
    {
        // Slashes, backslashes and capitals are outside the set, and the leading dot test stops
        // ".." and hidden names.
        return name.isNotEmpty() && name.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789.-") && ! name.startsWith (".");
    }

    // The target is touched only by the final replacement, so a failure before it leaves an
    // existing file as it was.
    bool writeWhole (const juce::File& target, const juce::MemoryBlock& data, juce::String& error)
    {
        juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);

        {
            // The enclosing scope closes the stream before the replacement, since Windows does not
            // let an open file be renamed freely.
            juce::FileOutputStream stream (temporary.getFile());

            if (! stream.openedOk() || ! stream.write (data.getData(), data.getSize()))
            {
                error = "cannot write " + temporary.getFile().getFullPathName() + ": " + stream.getStatus().getErrorMessage();
                return false;
            }

            // write() may only have filled the stream's buffer, so a full disk can first show up
            // after this flush.
            stream.flush();

            if (stream.getStatus().failed())
            {
                error = "cannot write " + temporary.getFile().getFullPathName() + ": " + stream.getStatus().getErrorMessage();
                return false;
            }
        }

        if (! temporary.overwriteTargetFileWithTemporary())
        {
            error = "cannot replace " + target.getFullPathName();
            return false;
        }

        return true;
    }
}

juce::String FirmwareFolder::getListFileName (DeviceID model)
{
    return "list-" + getDeviceServerName (model) + ".txt";
}

juce::String FirmwareFolder::getFirmwareFileName (DeviceID model, const FirmwareVersion& version)
{
    return "firmware-" + getDeviceServerName (model) + "-" + version.versionString + ".fw";
}

FirmwareList::Outcome FirmwareFolder::readList (const juce::File& folder, DeviceID model, FirmwareDownloader& record,
                                                const HttpClient::DiagnosticSink& diagnostics)
{
    // The old list is dropped before reading, so a failed read leaves an empty list and not one
    // for another model.
    record.targetDevice = deviceIDFromCode (getDeviceCode (model));
    record.firmwareList.clearQuick();
    record.firmwareList.minimiseStorageOverheads();

    juce::MemoryBlock body;

    if (! readBounded (folder.getChildFile (getListFileName (record.targetDevice)), FirmwareList::maxBodyBytes, body, diagnostics))
        return FirmwareList::Outcome::downloadFailed;

    return FirmwareList::parse (body, record.firmwareList);
}

FirmwareFile::Outcome FirmwareFolder::readAndVerify (const juce::File& folder, const FirmwareListEntry& entry, FirmwareDownloader& record,
                                                     const HttpClient::DiagnosticSink& diagnostics)
{
    // Same starting state as a download. If the read fails, verify() is not reached and no pages
    // are described.
    record.imageData.reset();
    record.numPages = 0;
    record.usedPageNumbers.clearQuick();

    if (! readBounded (folder.getChildFile (getFirmwareFileName (record.targetDevice, entry.version)),
                       FirmwareFile::maxBodyBytes, record.imageData, diagnostics))
        return FirmwareFile::Outcome::downloadFailed;

    return FirmwareFile::verify (record, entry);
}

bool FirmwareFolder::write (const juce::File& folder, DeviceID model, const juce::MemoryBlock& listBody,
                            const FirmwareVersion& version, const juce::MemoryBlock& container, juce::String& error)
{
    const auto listName = getListFileName (model);
    const auto firmwareName = getFirmwareFileName (model, version);

    // Both names are checked before anything is created, so a refusal leaves the disk unchanged.
    if (! isPlainName (listName) || ! isPlainName (firmwareName))
    {
        error = "refusing the file name " + firmwareName.quoted();
        return false;
    }

    // An existing folder is reused, and its other files stay, so containers of several versions
    // can gather in it.
    if (! folder.isDirectory())
    {
        const auto created = folder.createDirectory();

        if (created.failed())
        {
            error = "cannot create " + folder.getFullPathName() + ": " + created.getErrorMessage();
            return false;
        }
    }

    // The container first: a folder never holds a list naming a file it does not have yet.
    return writeWhole (folder.getChildFile (firmwareName), container, error)
        && writeWhole (folder.getChildFile (listName), listBody, error);
}

} // namespace Quenrow
