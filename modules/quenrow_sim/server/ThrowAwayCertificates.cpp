/*
 * Makes a certificate authority in memory with OpenSSL and signs server certificates with its key,
 * writing the results as PEM files. The constructor keeps the authority's certificate once each
 * step has worked, so a non-null certificate is what marks the object usable, and the writing
 * methods check it first. Authority and server certificates take the same path: fields, then
 * extensions, then the signature, which must come last because it covers everything before it.
 */
#include "ThrowAwayCertificates.h"
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <atomic>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace QuenrowSim
{

namespace
{
    // Deleters for the unique_ptr aliases below, so an early return frees whatever OpenSSL objects
    // exist by then.
    struct KeyFree      { void operator() (EVP_PKEY* k) const  { EVP_PKEY_free (k); } };
    struct CertFree     { void operator() (X509* c) const      { X509_free (c); } };
    struct BioFree      { void operator() (BIO* b) const       { BIO_free (b); } };
    struct ExtFree      { void operator() (X509_EXTENSION* e) const { X509_EXTENSION_free (e); } };

    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;
    using Bio = std::unique_ptr<BIO, BioFree>;
    using Extension = std::unique_ptr<X509_EXTENSION, ExtFree>;

    // Null when OpenSSL cannot generate the key; callers check before using it.
    Key makeKey()
    {
        return Key (EVP_EC_gen ("P-256"));
    }

    // The context lets values such as "hash" and "keyid:always" be worked out from the subject's
    // and issuer's certificates, so the public key must already be set. X509_add_ext stores a
    // copy, which is why ext is still freed here; -1 appends it.
    bool addExtension (X509* cert, X509* issuer, int nid, const juce::String& value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb (&ctx);
        X509V3_set_ctx (&ctx, issuer, cert, nullptr, nullptr, 0);
        Extension ext (X509V3_EXT_conf_nid (nullptr, &ctx, nid, value.toRawUTF8()));
        return ext != nullptr && X509_add_ext (cert, ext.get(), -1) == 1;
    }

    // An unsigned certificate for the key, named commonName, issued by issuer (itself when null).
    Cert makeCertificate (EVP_PKEY* key, const juce::String& commonName, X509* issuer, long serial)
    {
        Cert cert (X509_new());

        if (cert == nullptr)
            return {};

        // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
        X509_set_version (cert.get(), 2);
        ASN1_INTEGER_set (X509_get_serialNumber (cert.get()), serial);
        // Offsets are seconds from now; starting an hour back tolerates a client clock that runs
        // slightly behind.
        X509_gmtime_adj (X509_getm_notBefore (cert.get()), -3600);
        X509_gmtime_adj (X509_getm_notAfter (cert.get()), 24 * 3600);
        X509_set_pubkey (cert.get(), key);

        // This pointer belongs to the certificate, so adding the entry edits the subject in place
        // and nothing is freed here.
        auto* name = X509_get_subject_name (cert.get());
        X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*> (commonName.toRawUTF8()), -1, -1, 0);
        // Clients find the issuer by name, so this must equal the authority's subject exactly.
        X509_set_issuer_name (cert.get(), issuer != nullptr ? X509_get_subject_name (issuer) : name);
        return cert;
    }

    // Signs with SHA-256, again until both integers of the ECDSA signature take their full 32
    // bytes. Wine's crypt32 rejects a certificate whose r or s has a leading zero byte (one
    // signature in about 128) as "signature not valid"; OpenSSL, GnuTLS and Windows accept it.
    bool sign (X509* cert, EVP_PKEY* key)
    {
        // ECDSA draws a new random value for each signature, so signing the same content again
        // gives different r and s. With about one in 128 rejected, a second pass is rarely needed
        // and 64 are practically never used up.
        for (int attempt = 0; attempt < 64; ++attempt)
        {
            if (X509_sign (cert, key, EVP_sha256()) <= 0)
                return false;

            // The signature still belongs to cert. d2i_ECDSA_SIG moves der forward as it parses,
            // which is harmless as der is a local copy of the pointer.
            const ASN1_BIT_STRING* signature = nullptr;
            X509_get0_signature (&signature, nullptr, cert);
            const unsigned char* der = ASN1_STRING_get0_data (signature);
            std::unique_ptr<ECDSA_SIG, void (*) (ECDSA_SIG*)> values (d2i_ECDSA_SIG (nullptr, &der, ASN1_STRING_length (signature)),
                                                                     &ECDSA_SIG_free);

            if (values == nullptr)
                return false;

            if (BN_num_bytes (ECDSA_SIG_get0_r (values.get())) == 32 && BN_num_bytes (ECDSA_SIG_get0_s (values.get())) == 32)
                return true;
        }

        return false;
    }

    // Collects the output in memory first, so a failing writer leaves the file untouched. The data
    // pointer belongs to the BIO and is valid until bio is destroyed.
    template <typename Writer>
    bool writePem (const juce::File& file, Writer&& write)
    {
        Bio bio (BIO_new (BIO_s_mem()));

        if (bio == nullptr || ! write (bio.get()))
            return false;

        char* data = nullptr;
        const auto size = BIO_get_mem_data (bio.get(), &data);
        return size > 0 && file.replaceWithData (data, (size_t) size);
    }
}

struct ThrowAwayCertificates::Impl
{
    Key key;
    Cert certificate;
    // The authority takes serial 1 and the first server certificate 2. Atomic because
    // issueServer() is const yet advances it.
    std::atomic<long> nextSerial { 1 };
};

ThrowAwayCertificates::ThrowAwayCertificates (const juce::String& authorityName)
    : impl (std::make_unique<Impl>())
{
    impl->key = makeKey();

    if (impl->key == nullptr)
        return;

    Cert cert (makeCertificate (impl->key.get(), authorityName, nullptr, impl->nextSerial++));

    // The key identifier added here is what issueServer() later copies into each server
    // certificate as its authority key identifier.
    if (cert == nullptr
        || ! addExtension (cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE")
        || ! addExtension (cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || ! addExtension (cert.get(), cert.get(), NID_subject_key_identifier, "hash")
        || ! sign (cert.get(), impl->key.get()))
        return;

    impl->certificate = std::move (cert);
}

ThrowAwayCertificates::~ThrowAwayCertificates() = default;

bool ThrowAwayCertificates::isValid() const
{
    return impl->certificate != nullptr;
}

bool ThrowAwayCertificates::writeAuthority (const juce::File& certificatePem) const
{
    return isValid()
        && writePem (certificatePem, [this] (BIO* bio) { return PEM_write_bio_X509 (bio, impl->certificate.get()) == 1; });
}

bool ThrowAwayCertificates::issueServer (const juce::StringArray& subjectAltNames,
                                         const juce::File& certificateChainPem, const juce::File& privateKeyPem) const
{
    if (! isValid())
        return false;

    const auto serverKey = makeKey();

    if (serverKey == nullptr)
        return false;

    Cert cert (makeCertificate (serverKey.get(), subjectAltNames[0].fromFirstOccurrenceOf (":", false, false),
                                impl->certificate.get(), impl->nextSerial++));

    // Extensions refer to the authority as issuer, and the signature uses the authority's key, not
    // the server's own.
    if (cert == nullptr
        || ! addExtension (cert.get(), impl->certificate.get(), NID_subject_alt_name, subjectAltNames.joinIntoString (","))
        || ! addExtension (cert.get(), impl->certificate.get(), NID_basic_constraints, "critical,CA:FALSE")
        || ! addExtension (cert.get(), impl->certificate.get(), NID_ext_key_usage, "serverAuth")
        || ! addExtension (cert.get(), impl->certificate.get(), NID_authority_key_identifier, "keyid:always")
        || ! sign (cert.get(), impl->key.get()))
        return false;

    // The server's certificate must come first, followed by its issuer, as TLS servers expect of a
    // chain file. The private key is written unencrypted, so loading needs no passphrase; if that
    // second write fails, the chain file stays behind.
    return writePem (certificateChainPem, [&] (BIO* bio)
           {
               return PEM_write_bio_X509 (bio, cert.get()) == 1 && PEM_write_bio_X509 (bio, impl->certificate.get()) == 1;
           })
        && writePem (privateKeyPem, [&] (BIO* bio)
           {
               return PEM_write_bio_PrivateKey (bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
           });
}

juce::StringArray ThrowAwayCertificates::loopbackNames()
{
    return { "IP:127.0.0.1", "DNS:127.0.0.1" };
}

} // namespace QuenrowSim
