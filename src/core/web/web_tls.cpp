/*
 * Supplies the web page's certificate and key as PEM text, together with the certificate's
 * fingerprint. An existing file is used as it is; otherwise a self-signed pair is built in memory
 * and saved. Both paths end by parsing the certificate back out of the PEM text, so the
 * fingerprint describes what is really in use. The address matters only when a pair is created.
 */
#include "web/web_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "util/bytes.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {
namespace {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;

// Turns a failed OpenSSL call into a StateError naming the step; the smart pointers above free
// what was built so far.
void require(bool ok, const char* what) {
    if (!ok) throw StateError(translatable("не удалось создать сертификат веб-страницы: %1", {what}));
}

std::string fingerprintOf(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    require(X509_digest(cert, EVP_sha256(), md, &n) == 1, "digest");
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Writes the high half of each byte first: 0x3C gives "3C". The 32 bytes of SHA-256 become 64
    // digits and 31 colons.
    for (unsigned i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string createPem(const WebAddress& address) {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    X509Ptr cert(X509_new());
    require(cert != nullptr, "certificate");
    // X.509 versions count from zero, so 2 means version 3, the one that allows the extension
    // added below.
    X509_set_version(cert.get(), 2);
    require(ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(time(nullptr))) == 1,
            "serial");
    // Valid from a minute ago, so a browser whose clock runs slightly behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("VEX Storage"), -1,
                               -1, 0);
    require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::string names = "DNS:localhost";
    if (!address.ip.is_unspecified()) names += ",IP:" + address.ip.to_string();
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str()));
    require(san && X509_add_ext(cert.get(), san.get(), -1) == 1, "subject names");
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, hence the test for more than zero.
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                PEM_write_bio_X509(bio.get(), cert.get()) == 1,
            "PEM");
    // data points into the BIO's own memory, so it is copied before bio is freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

WebCertificate loadOrCreateWebCertificate(const std::filesystem::path& file, const WebAddress& address) {
    WebCertificate out;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        out.pem = std::string(asString(files::readFile(file)));
    } else {
        out.pem = createPem(address);
        std::filesystem::create_directories(file.parent_path());
        files::replaceFileAtomically(file, asBytes(out.pem), 0600);
    }
    BioPtr bio(BIO_new_mem_buf(out.pem.data(), static_cast<int>(out.pem.size())));
    // The reader skips the private key block that comes first in the text and stops at the
    // certificate.
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) throw StateError(translatable("в файле %1 нет сертификата веб-страницы", {file.string()}));
    out.fingerprint = fingerprintOf(cert.get());
    return out;
}

}  // namespace vex
