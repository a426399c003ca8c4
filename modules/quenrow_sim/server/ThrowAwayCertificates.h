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
    ca.issueServer (ThrowAwayCertificates::loopbackNames(), dir.getChildFile ("server.pem"), dir.getChildFile ("server-key.pem"));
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

    /** The names of a server on 127.0.0.1: the address both as an IP name and as a DNS name.
        libcurl 7.88 with Schannel (Windows) compares the host only with a certificate's DNS
        names (schannel_verify.c skips every other kind), while OpenSSL and GnuTLS compare an
        address only with its IP names. */
    static juce::StringArray loopbackNames();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (ThrowAwayCertificates)
};

} // namespace QuenrowSim
