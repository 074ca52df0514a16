/*
 * Reads TLS files whole and checks PEM text with OpenSSL before a connection is set up from it.
 * The checks parse text already in memory and answer with an Error that is empty when the text
 * passes. The parsed certificates and keys last only as long as the check, so callers go on
 * working with the text or the path.
 */
#include "kube/auth/tls_files.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "support/file_contents.h"
#include "support/os_error.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

// TLS files are small; a file larger than this is not one.
constexpr size_t kMaxTlsFileBytes = 4 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Never prompts for a pass phrase: an encrypted key simply does not load.
int noPassphrase(char*, int, int, void*) { return 0; }

std::unique_ptr<BIO, BioFree> memBio(const std::string& data) {
  // The BIO reads the string's own bytes without copying them, so data must outlive the returned
  // pointer.
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::unique_ptr<X509, X509Free> firstCert(const std::string& pem) {
  auto bio = memBio(pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later OpenSSL call
  // could take them for its own.
  ERR_clear_error();
  return cert;
}

}  // namespace

Result<std::string> readTlsFile(const std::string& path) {
  return readFileContents(path, kMaxTlsFileBytes);
}

Error checkCaPem(const std::string& pem) {
  if (!firstCert(pem)) {
    return Error("unable to load root certificates: unable to parse bytes as PEM block");
  }
  return Error();
}

Error checkKeyPair(const std::string& certPem, const std::string& keyPem) {
  auto cert = firstCert(certPem);
  if (!cert) return Error("tls: failed to find any PEM data in certificate input");
  auto bio = memBio(keyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!key) {
    // Separates input with no PEM block from a block that would not load, such as a truncated key.
    if (keyPem.find("-----BEGIN") == std::string::npos) {
      return Error("tls: failed to find any PEM data in key input");
    }
    return Error("tls: failed to parse private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return Error();
}

}  // namespace rebalancer::kube
