#pragma once

#include <juce_core/juce_core.h>
#include <memory>

namespace QuenrowSim
{

/**
    A certificate authority made on the spot for one test run: its own key and self-signed
    certificate, and server certificates it signs for the names a loopback server answers to.
    Keys are P-256, certificates valid from an hour ago for a day.

    @code
    ThrowAwayCertificates ca ("Quenrow test CA");
    ca.writeAuthority (dir.getChildFile ("ca.pem"));
    ca.issueServer ({ "IP:127.0.0.1" }, dir.getChildFile ("server.pem"), dir.getChildFile ("server-key.pem"));
    server.startHttps (dir.getChildFile ("server.pem"), dir.getChildFile ("server-key.pem"));
    @endcode
*/
class ThrowAwayCertificates
{
public:
    explicit ThrowAwayCertificates (const juce::String& authorityName);
    ~ThrowAwayCertificates();

    /** False if OpenSSL could not make the authority. */
    bool isValid() const;

    /** The authority's certificate, PEM, for the client to trust. */
    bool writeAuthority (const juce::File& certificatePem) const;

    /** A server certificate with these subject alternative names ("IP:127.0.0.1", "DNS:fw.example"),
        written as the certificate followed by the authority's, and its private key. */
    bool issueServer (const juce::StringArray& subjectAltNames,
                      const juce::File& certificateChainPem, const juce::File& privateKeyPem) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (ThrowAwayCertificates)
};

} // namespace QuenrowSim
