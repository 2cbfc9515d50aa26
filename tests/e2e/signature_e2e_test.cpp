// Authenticode as Windows checks it: WinVerifyTrust with the generic
// verify action, no revocation checks and no user interface, on the signed
// launcher from a release, on a copy of it with one byte changed after
// signing, on the unsigned build, and on launchers signed by an expired
// signer and by one without the code-signing purpose. Run by
// tests/release/release_test.py, which makes the release, and by the
// Windows test kit's run-tests.cmd, which carries the signed files. They
// name the files in QUENLOW_E2E_SIGNED, QUENLOW_E2E_UNSIGNED,
// QUENLOW_E2E_TRUSTED_ROOT (the throwaway root, DER),
// QUENLOW_E2E_EXPIRED_SIGNED and QUENLOW_E2E_WRONG_USAGE_SIGNED.
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform_probe.h"

namespace e2e {
namespace {

std::vector<BYTE> ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::wstring& path, const std::vector<BYTE>& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The trust verdict on `path`, as an HRESULT-style LONG: 0 for a trusted,
// intact signature.
LONG VerifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict =
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return verdict;
}

std::string Hex(LONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX",
                static_cast<unsigned long>(value));
  return text;
}

// Nothing trusted: what Windows answers about a signature whatever the
// stores hold.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    signed_ = Variable(L"QUENLOW_E2E_SIGNED");
    unsigned_ = Variable(L"QUENLOW_E2E_UNSIGNED");
    ASSERT_FALSE(signed_.empty()) << "QUENLOW_E2E_SIGNED is not set";
    ASSERT_FALSE(unsigned_.empty()) << "QUENLOW_E2E_UNSIGNED is not set";
  }

  std::wstring signed_;
  std::wstring unsigned_;
};

TEST_F(Signature, OneByteChangedAfterSigningIsABadDigest) {
  Scratch scratch = MakeScratch(L"tampered");
  std::vector<BYTE> image = ReadBytes(signed_);
  ASSERT_GT(image.size(), 0x1000u);
  // A byte of code: hashed, unlike the checksum and the certificate table.
  image[0x400] ^= 0x01;
  const std::wstring tampered = scratch.path + L"\\Quenlow.exe";
  WriteBytes(tampered, image);
  EXPECT_EQ(Hex(VerifyTrust(tampered)), Hex(TRUST_E_BAD_DIGEST));
}

TEST_F(Signature, UnsignedBuildHasNoSignature) {
  EXPECT_EQ(Hex(VerifyTrust(unsigned_)), Hex(TRUST_E_NOSIGNATURE));
}

TEST_F(Signature, SignedByARootInNoStoreIsAnUntrustedRoot) {
  if (RunningOnWine())
    GTEST_SKIP() << OnlyWindowsAnswers(
        "Wine's WinVerifyTrust accepts a chain to a root in no store");
  EXPECT_EQ(Hex(VerifyTrust(signed_)), Hex(CERT_E_UNTRUSTEDROOT))
      << "is the throwaway root still installed from an earlier run?";
}

// The signing root trusted for the test, and removed again at its end on
// every path. Under Wine it goes into the current user's store of the
// suite's own prefix. On Windows only when asked (run-tests.cmd
// --trust-test-root sets QUENLOW_E2E_TRUST_TEST_ROOT), as administrator,
// into the machine's store: adding to the current user's root store makes
// Windows ask the user in a dialog.
class TrustedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool wine = RunningOnWine();
    if (!wine && Variable(L"QUENLOW_E2E_TRUST_TEST_ROOT") != L"1")
      GTEST_SKIP() << "needs the throwaway root trusted: run run-tests.cmd "
                      "--trust-test-root as administrator";
    signed_ = Variable(L"QUENLOW_E2E_SIGNED");
    ASSERT_FALSE(signed_.empty()) << "QUENLOW_E2E_SIGNED is not set";
    const std::vector<BYTE> root =
        ReadBytes(Variable(L"QUENLOW_E2E_TRUSTED_ROOT"));
    ASSERT_FALSE(root.empty())
        << "QUENLOW_E2E_TRUSTED_ROOT names no certificate";
    store_ = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        wine ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE,
        L"Root");
    ASSERT_NE(store_, nullptr)
        << "the root store cannot be opened for writing (run as administrator)";
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        store_, X509_ASN_ENCODING, root.data(), static_cast<DWORD>(root.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, &rootInStore_))
        << "the root could not be added (run as administrator), error "
        << GetLastError();
  }

  void TearDown() override {
    if (rootInStore_ != nullptr) CertDeleteCertificateFromStore(rootInStore_);
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }

  std::wstring signed_;
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT rootInStore_ = nullptr;
};

TEST_F(TrustedRoot, SignedLauncherIsTrustedWithAnIntactDigest) {
  EXPECT_EQ(Hex(VerifyTrust(signed_)), Hex(ERROR_SUCCESS));
}

TEST_F(TrustedRoot, ExpiredSignerIsCertExpired) {
  if (RunningOnWine())
    GTEST_SKIP() << OnlyWindowsAnswers(
        "Wine's WinVerifyTrust does not check a signer's validity period");
  const std::wstring expired = Variable(L"QUENLOW_E2E_EXPIRED_SIGNED");
  ASSERT_FALSE(expired.empty()) << "QUENLOW_E2E_EXPIRED_SIGNED is not set";
  EXPECT_EQ(Hex(VerifyTrust(expired)), Hex(CERT_E_EXPIRED));
}

TEST_F(TrustedRoot, SignerWithoutTheCodeSigningPurposeIsWrongUsage) {
  if (RunningOnWine())
    GTEST_SKIP() << OnlyWindowsAnswers(
        "Wine's WinVerifyTrust does not check the code-signing purpose");
  const std::wstring wrongUsage = Variable(L"QUENLOW_E2E_WRONG_USAGE_SIGNED");
  ASSERT_FALSE(wrongUsage.empty())
      << "QUENLOW_E2E_WRONG_USAGE_SIGNED is not set";
  EXPECT_EQ(Hex(VerifyTrust(wrongUsage)), Hex(CERT_E_WRONG_USAGE));
}

}  // namespace
}  // namespace e2e
