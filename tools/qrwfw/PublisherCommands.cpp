/*
 * Builds firmware containers from page data and writes the list reply for a folder of them. pack()
 * collects pages in a ContainerBuilder and touches the target only after every page was accepted;
 * list() checks each container's header against its place in the folder, sorts by orderKey() and
 * stops at the first bad file, so no partial list comes out. Bad arguments end in
 * ToolOutput::usage(), file problems in ToolOutput::fail(). Relative paths start from the current
 * working directory.
 */
#include "PublisherCommands.h"
#include "ToolOutput.h"
#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_sim/server/ReleaseNames.h>
#include <map>

using QuenrowSim::ContainerBuilder;
using QuenrowSim::ReleaseNames;

namespace
{
    constexpr int pageBytes = 1024;
    constexpr int firstCodePage = 4;
    constexpr int lastPage = 127;

    // Digits only, so signs and spaces are refused, and the limit of three digits keeps
    // getIntValue() far from overflow. Leading zeros pass: 004 gives 4. page is overwritten before
    // the range test, so it means nothing after a false result.
    bool parsePageNumber (const juce::String& text, int& page)
    {
        if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 3)
            return false;

        page = text.getIntValue();
        return page >= firstCodePage && page <= lastPage;
    }

    // Reads one page as little-endian words: bytes 01 02 03 04 become 0x04030201. offset must lie
    // within the image, because the subtraction is unsigned and would wrap. With 1500 bytes and
    // offset 1024, 476 bytes are copied and the other 548 stay 0xFF.
    ContainerBuilder::PageData pageFromBytes (const juce::MemoryBlock& image, size_t offset)
    {
        ContainerBuilder::PageData words;
        const auto available = juce::jmin (static_cast<size_t> (pageBytes), image.getSize() - offset);
        juce::MemoryBlock page (pageBytes, false);
        page.fillWith (0xFF);   // a short last page is padded as erased flash
        page.copyFrom (static_cast<const char*> (image.getData()) + offset, 0, available);

        for (size_t i = 0; i < words.size(); ++i)
            words[i] = juce::ByteOrder::littleEndianInt (static_cast<const char*> (page.getData()) + 4 * i);

        return words;
    }

    bool parseIV (const juce::String& hex, std::array<juce::uint32, 4>& iv)
    {
        // loadFromHexString() skips characters that are not hex digits, so without this test a
        // text with separators could give fewer than 16 bytes and the loop below would read past
        // the block.
        if (hex.length() != 32 || ! hex.containsOnly ("0123456789abcdefABCDEF"))
            return false;

        juce::MemoryBlock bytes;
        bytes.loadFromHexString (hex);

        // A text that starts with 00010203 gives iv[0] = 0x03020100.
        for (size_t i = 0; i < iv.size(); ++i)
            iv[i] = juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + 4 * i);

        return true;
    }

    bool parseModel (const juce::String& word, int& code)
    {
        // Code 0 stands for an unknown word, so no real model can use it.
        code = ReleaseNames::modelCodeFromWord (word);
        return code != 0;
    }

    // Newest first: major, minor, then release above beta above alpha.
    int orderKey (juce::uint16 blob)
    {
        // The top two bits are the tag. Multiplying the low 14 bits by 4 leaves room for a rank of
        // 1 to 3, which therefore decides only between equal numbers: low bits 5 give 23, 22 or
        // 21, and low bits 6 give at least 25.
        const int tag = blob >> 14;
        return (blob & 0x3FFF) * 4 + (tag == 0 ? 3 : (tag == 1 ? 2 : 1));
    }
}

int PublisherCommands::pack (CommandLine& commandLine)
{
    juce::String modelWord, versionText, imagePath, firstPageText, ivText, outputPath, rootPath;
    const bool hasModel = commandLine.takeOption ("model", modelWord);
    const bool hasVersion = commandLine.takeOption ("version", versionText);
    const bool hasImage = commandLine.takeOption ("image", imagePath);
    const bool hasFirstPage = commandLine.takeOption ("first-page", firstPageText);
    const auto pageArgs = commandLine.takeRepeatedOption ("page");
    const bool hasIV = commandLine.takeOption ("iv", ivText);
    const bool hasOutput = commandLine.takeOption ("output", outputPath);
    const bool hasRoot = commandLine.takeOption ("root", rootPath);
    const auto positional = commandLine.takePositional();

    // Tested before the positional words: an unknown option leaves its value among them, and the
    // other order would blame that value instead of the option.
    if (commandLine.getError().isNotEmpty())
        return ToolOutput::usage ("pack", commandLine.getError());

    if (! positional.isEmpty())
        return ToolOutput::usage ("pack", "unexpected argument '" + positional[0] + "'");

    int modelCode = 0;

    if (! hasModel || ! parseModel (modelWord, modelCode))
        return ToolOutput::usage ("pack", "--model must be cadenzor or tikka2");

    juce::uint16 versionBlob = 0;

    if (! hasVersion || ! ReleaseNames::parseVersion (versionText, versionBlob))
        return ToolOutput::usage ("pack", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

    // Equal sides mean both sources or neither: with --image and --page both are true, with none
    // both are false.
    if (hasImage == ! pageArgs.isEmpty())
        return ToolOutput::usage ("pack", "give either --image FILE or one or more --page N=FILE");

    if (hasFirstPage && ! hasImage)
        return ToolOutput::usage ("pack", "--first-page goes with --image");

    if (hasOutput && hasRoot)
        return ToolOutput::usage ("pack", "give --output or --root, not both");

    ContainerBuilder builder (modelCode, versionBlob);

    if (hasIV)
    {
        std::array<juce::uint32, 4> iv {};

        if (! parseIV (ivText, iv))
            return ToolOutput::usage ("pack", "--iv must be 32 hexadecimal digits (16 bytes)");

        builder.withIV (iv);
    }

    if (hasImage)
    {
        int firstPage = firstCodePage;

        if (hasFirstPage && ! parsePageNumber (firstPageText, firstPage))
            return ToolOutput::usage ("pack", "--first-page must be a page number from 4 to 127");

        juce::MemoryBlock image;

        if (! juce::File::getCurrentWorkingDirectory().getChildFile (imagePath).loadFileAsData (image))
            return ToolOutput::fail ("cannot read image '" + imagePath + "'");

        if (image.isEmpty())
            return ToolOutput::fail ("image '" + imagePath + "' is empty");

        // Rounds up: 1024 bytes need 1 page, 1025 need 2.
        const auto numPages = static_cast<int> ((image.getSize() + pageBytes - 1) / pageBytes);

        // From page 4, 124 pages end exactly at page 127 and 125 are refused.
        if (firstPage + numPages - 1 > lastPage)
            return ToolOutput::fail ("image '" + imagePath + "' needs " + juce::String (numPages) + " pages from page "
                                     + juce::String (firstPage) + ", beyond page 127");

        for (int i = 0; i < numPages; ++i)
            builder.addPage (static_cast<juce::uint32> (firstPage + i), pageFromBytes (image, static_cast<size_t> (i) * pageBytes));
    }

    juce::Array<int> usedPages;

    // Does nothing for --image, since pageArgs is empty then.
    for (const auto& pageArg : pageArgs)
    {
        int page = 0;

        // The '=' needs its own test, because upToFirstOccurrenceOf() returns the whole text when
        // there is none, and a bare 5 would pass as page 5. Only the first '=' splits: 5=a=b.bin
        // reads page 5 from a=b.bin.
        if (! pageArg.containsChar ('=') || ! parsePageNumber (pageArg.upToFirstOccurrenceOf ("=", false, false), page))
            return ToolOutput::usage ("pack", "--page needs N=FILE with N from 4 to 127, not '" + pageArg + "'");

        if (usedPages.contains (page))
            return ToolOutput::usage ("pack", "page " + juce::String (page) + " is given twice");

        const auto path = pageArg.fromFirstOccurrenceOf ("=", false, false);
        juce::MemoryBlock data;

        if (! juce::File::getCurrentWorkingDirectory().getChildFile (path).loadFileAsData (data))
            return ToolOutput::fail ("cannot read page data '" + path + "'");

        // Unlike the last page of an image, a short page file is refused and not padded.
        if (data.getSize() != pageBytes)
            return ToolOutput::fail ("page data '" + path + "' has " + juce::String ((juce::int64) data.getSize())
                                     + " bytes; a page is exactly 1024");

        usedPages.add (page);
        builder.addPage (static_cast<juce::uint32> (page), pageFromBytes (data, 0));
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // The builder's path can start with a folder such as beta/. Under --root that folder is kept;
    // without either option only the part after the last slash is used, so the container lands
    // directly in the current folder.
    const auto target = hasOutput ? cwd.getChildFile (outputPath)
                      : hasRoot   ? cwd.getChildFile (rootPath).getChildFile (builder.getFilePath())
                                  : cwd.getChildFile (builder.getFilePath().fromLastOccurrenceOf ("/", false, false));

    const auto file = builder.build();

    if (! target.getParentDirectory().createDirectory() || ! target.replaceWithData (file.getData(), file.getSize()))
        return ToolOutput::fail ("cannot write '" + target.getFullPathName() + "'");

    ToolOutput::print (target.getFullPathName());
    // The page count is worked back from the file size, with 36 bytes besides the pages and 1032
    // for each page: 2100 bytes give 2 pages. These numbers have to follow the container layout.
    ToolOutput::print ("model " + modelWord + ", version " + builder.getVersionText() + ", "
                       + juce::String (static_cast<int> ((file.getSize() - 36) / 1032)) + " pages, " + juce::String ((juce::int64) file.getSize()) + " bytes");
    ToolOutput::print ("sha256 " + ContainerBuilder::digestOf (file));
    return ToolOutput::success;
}

int PublisherCommands::list (CommandLine& commandLine)
{
    juce::String modelWord, outputPath;
    const bool hasModel = commandLine.takeOption ("model", modelWord);
    const bool hasOutput = commandLine.takeOption ("output", outputPath);
    const auto positional = commandLine.takePositional();

    if (commandLine.getError().isNotEmpty())
        return ToolOutput::usage ("list", commandLine.getError());

    if (positional.size() != 1)
        return ToolOutput::usage ("list", "give exactly one folder");

    int modelCode = 0;

    if (! hasModel || ! parseModel (modelWord, modelCode))
        return ToolOutput::usage ("list", "--model must be cadenzor or tikka2");

    const auto root = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);

    if (! root.isDirectory())
        return ToolOutput::fail ("'" + positional[0] + "' is not a folder");

    // Iterates from the highest key down. A multimap keeps entries whose keys are equal, where a
    // map would drop all but the first.
    std::multimap<int, juce::String, std::greater<int>> entries;

    for (const juce::String folder : { "", "beta", "alpha" })
    {
        const auto dir = folder.isEmpty() ? root : root.getChildFile (folder);

        // The search does not descend, so beta and alpha get their own passes; a folder that does
        // not exist just yields no files.
        for (const auto& file : dir.findChildFiles (juce::File::findFiles, false, "firmware-" + modelWord + "-*.fw"))
        {
            // Forward slashes on every platform, because the text is compared with expectedPath
            // below.
            const auto relative = file.getRelativePathFrom (root).replaceCharacter ('\\', '/');
            juce::MemoryBlock data;

            if (! file.loadFileAsData (data))
                return ToolOutput::fail ("cannot read '" + relative + "'");

            const auto header = ContainerBuilder::readHeader (data);

            if (! header.has_value() || ! header->magicIsQrwFW)
                return ToolOutput::fail ("'" + relative + "' is not a Qrw FW container");

            if (header->modelCode != modelCode)
                return ToolOutput::fail ("'" + relative + "' is built for model code " + juce::String (header->modelCode)
                                         + ", not " + modelWord);

            const auto expectedPath = ReleaseNames::filePath (modelCode, header->versionBlob);

            // The folder is part of the comparison, so a file with the right name in the wrong
            // folder is refused too.
            if (relative != expectedPath)
                return ToolOutput::fail ("'" + relative + "' holds version " + ReleaseNames::versionText (header->versionBlob)
                                         + " and must be published as '" + expectedPath + "'");

            entries.insert ({ orderKey (header->versionBlob),
                              ReleaseNames::versionText (header->versionBlob) + ":" + ContainerBuilder::digestOf (data) });
        }
    }

    if (entries.empty())
        return ToolOutput::fail ("no containers for " + modelWord + " in '" + positional[0] + "' (looked for firmware-"
                                 + modelWord + "-*.fw in it and in beta/ and alpha/)");

    juce::StringArray texts;

    for (const auto& entry : entries)
        texts.add (entry.second);

    // Entries are version:digest with a semicolon between them and none at the end, as in
    // FWLIST:3.0:<digest>;2.7:<digest>.
    const auto body = "FWLIST:" + texts.joinIntoString (";");

    if (hasOutput)
    {
        if (! juce::File::getCurrentWorkingDirectory().getChildFile (outputPath).replaceWithText (body))
            return ToolOutput::fail ("cannot write '" + outputPath + "'");

        return ToolOutput::success;
    }

    ToolOutput::print (body);
    return ToolOutput::success;
}
