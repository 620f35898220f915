/*
 * A server's certificate checked against a CA file (http_internal.h): the
 * file's certificates become the only roots of a chain engine of our own,
 * the chain is built with it, and the SSL policy checks the host name.
 *
 * Both verdicts are needed: the SSL policy alone does not report a chain
 * that ends at an unknown root (Wine reports it only in the chain's trust
 * status), and the trust status alone says nothing about the name.
 */
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/http_internal.h"
#include "platform/win32/wide_text.h"

namespace platform::win32 {

namespace {

// CA files are a few certificates; anything larger is not one.
constexpr DWORD CA_FILE_LIMIT = 4u << 20;
constexpr char PEM_BEGIN[] = "-----BEGIN CERTIFICATE-----";
constexpr char PEM_END[] = "-----END CERTIFICATE-----";

// The engine configuration as Windows 7 defined it, up to
// hExclusiveTrustedPeople: the size every later Windows accepts, and the only
// one Wine does (it refuses Windows 8's, which adds dwExclusiveFlags).
constexpr DWORD ENGINE_CONFIG_SIZE = static_cast<DWORD>(
    offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));

class CertificateStore {
public:
  CertificateStore() : store_(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {}
  ~CertificateStore() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  HCERTSTORE get() const { return store_; }

private:
  HCERTSTORE store_;
};

bool ReadCaFile(const std::string& path, std::string& text) {
  OwnedHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart > CA_FILE_LIMIT) {
    return false;
  }
  text.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  return text.empty() ||
         (ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) && got == text.size());
}

// Adds every PEM certificate of `text` to `store`; the count added.
int AddPemCertificates(const std::string& text, HCERTSTORE store) {
  int added = 0;
  for (size_t begin = text.find(PEM_BEGIN); begin != std::string::npos; begin = text.find(PEM_BEGIN, begin + 1)) {
    const size_t end = text.find(PEM_END, begin);
    if (end == std::string::npos) {
      break;
    }
    const std::string block = text.substr(begin, end + sizeof PEM_END - 1 - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         size, CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  return added;
}

// The chain from `certificate` built on `roots` alone; null when none.
const CERT_CHAIN_CONTEXT* BuildChain(const CERT_CONTEXT* certificate, HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = ENGINE_CONFIG_SIZE;
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) {
    return nullptr;
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &parameters, 0, nullptr,
                               &chain)) {
    chain = nullptr;
  }
  CertFreeCertificateChainEngine(engine);
  return chain;
}

bool NamesHost(const CERT_CHAIN_CONTEXT* chain, const std::string& host) {
  std::wstring serverName = Utf8ToWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
}

}  // namespace

bool TrustedByCaFile(const CERT_CONTEXT* certificate, const std::string& caFile, const std::string& host) {
  std::string text;
  CertificateStore roots;
  if (certificate == nullptr || roots.get() == nullptr || !ReadCaFile(caFile, text) ||
      AddPemCertificates(text, roots.get()) == 0) {
    return false;
  }
  const CERT_CHAIN_CONTEXT* chain = BuildChain(certificate, roots.get());
  if (chain == nullptr) {
    return false;
  }
  const bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && NamesHost(chain, host);
  CertFreeCertificateChain(chain);
  return trusted;
}

}  // namespace platform::win32
