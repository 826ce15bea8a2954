#pragma once
// The web page's HTTPS certificate for addresses other than loopback: a
// self-signed certificate (ECDSA P-256, SHA-256, ten years, the listen
// address and "localhost" as subject names) made at first use and kept with
// its key in one PEM file, mode 0600. A person checks it by its SHA-256
// fingerprint, which `status` prints.
//
// Throws StateError when the file cannot be read, made or written.
// Any thread; touches only the file.
#include <filesystem>
#include <string>

#include "web/web_address.h"

namespace vex {

struct WebCertificate {
    std::string pem;          // the private key and the certificate
    std::string fingerprint;  // "AB:CD:…", SHA-256 of the certificate's DER form
};

WebCertificate loadOrCreateWebCertificate(const std::filesystem::path& file, const WebAddress& address);

}  // namespace vex
