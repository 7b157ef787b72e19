/*
 * Hashes bytes piece by piece through one OpenSSL context, kept as void* so that the header needs
 * no OpenSSL; finish_hex ends that context, so it comes once, after the last update.
 */
#include "transfer_file/digest.h"

#include "content.h"

#include <openssl/evp.h>

namespace norvane::transfer_file {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::finish_hex() {
  protocol::content::Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return protocol::content::to_hex(d);
}

}  // namespace norvane::transfer_file
