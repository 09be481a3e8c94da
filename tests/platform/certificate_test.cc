#include "platform/certificate/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json_key_file.h"
#include "jwt.h"
#include "platform/failure/failure.h"

namespace kolvo {
namespace {

namespace fs = std::filesystem;
using testing_support::json_string;
using testing_support::read_text_file;

const std::string kPki = TEST_PKI_DIR;
const std::string kTokenUri = "https://127.0.0.1:18443/token";

std::string key_text(const testing_support::JsonKeyMembers& changes = {}) {
  return testing_support::json_key_text(kPki, kTokenUri, changes);
}

// A key as PKCS#8 PEM, encrypted under the passphrase when one is given.
std::string pkcs8_pem(EVP_PKEY* key, const char* passphrase = nullptr) {
  std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PKCS8PrivateKey(out.get(), key, passphrase ? EVP_aes_256_cbc() : nullptr,
                                passphrase, passphrase ? std::strlen(passphrase) : 0, nullptr,
                                nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string ec_key_pem() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  return pkcs8_pem(key.get());
}

// The account's own key, encrypted: there is no password to give it, and none may be asked for.
std::string encrypted_account_key_pem() {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen((kPki + "/sa.key").c_str(), "r"), fclose);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  return pkcs8_pem(key.get(), "a passphrase");
}

// No message may hold any piece of the key, armour included.
void expect_no_key_material(const std::string& message) {
  std::istringstream pem(read_text_file(kPki + "/sa.key"));
  for (std::string line; std::getline(pem, line);) {
    for (std::size_t at = 0; at + 12 <= line.size(); at += 12) {
      ASSERT_EQ(message.find(line.substr(at, 12)), std::string::npos) << message;
    }
  }
}

// Each test runs in a scratch working directory: key files are opened by a bare name.
class KeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    directory_ = fs::temp_directory_path() / ("registry-key-" + std::to_string(getpid()) + test);
    fs::create_directories(directory_);
    fs::current_path(directory_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  std::string failure_of(const std::string& name, const std::string& text = "") {
    if (!text.empty()) testing_support::write_text_file(name, text);
    try {
      load_service_account_key(name, "notasecret");
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "loaded";
  }

  const fs::path previous_ = fs::current_path();
  fs::path directory_;
};

TEST_F(KeyFileTest, JsonKeySignsAndNamesItsAccountKeyAndEndpoint) {
  testing_support::write_text_file("key.json", key_text());
  // The password is for PKCS#12 files: a JSON key has none, and any is ignored.
  const ServiceAccountKey key = load_service_account_key("key.json", "not this key's");
  EXPECT_EQ(key.client_email, testing_support::kTestAccount);
  EXPECT_EQ(key.key_id, testing_support::kTestKeyId);
  EXPECT_EQ(key.token_uri, kTokenUri);
  const std::string signature = key.signing_key.sign_rs256("header.claims");
  EXPECT_TRUE(testing_support::verify_rs256(kPki + "/sa.pem", "header.claims", signature));
  EXPECT_FALSE(testing_support::verify_rs256(kPki + "/other-sa.pem", "header.claims", signature));

  testing_support::write_text_file("key.json", key_text({{"token_uri", ""}}));
  EXPECT_EQ(load_service_account_key("key.json", "").token_uri, std::nullopt);
}

// The name decides, never the contents: a JSON key under another name is read as PKCS#12, and
// a PKCS#12 file named *.json as JSON.
TEST_F(KeyFileTest, TheNameAloneDecidesTheKind) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"a.json", true},        {".json", true},  {"a.JSON", false}, {"a.json.bak", false},
      {"a.json/b.p12", false}, {"ajson", false}, {"a.p12", false}};
  for (const auto& [file, json] : names) {
    EXPECT_EQ(is_json_key_file(file), json) << file;
  }
  EXPECT_EQ(failure_of("key.JSON", key_text()).rfind("certificate: the key file is not PKCS#12", 0),
            0u);
  fs::copy_file(kPki + "/sa-legacy.p12", "legacy.json");
  EXPECT_EQ(failure_of("legacy.json"), "certificate: the key file is not JSON");
  fs::copy_file(kPki + "/sa-legacy.p12", "legacy.p12");
  const ServiceAccountKey p12 = load_service_account_key("legacy.p12", "notasecret");
  EXPECT_EQ(p12.client_email, std::nullopt);
  EXPECT_EQ(p12.key_id, std::nullopt);
  EXPECT_EQ(p12.token_uri, std::nullopt);
}

TEST_F(KeyFileTest, MissingFileIsNamedWithTheWorkingDirectory) {
  for (const std::string name : {"absent.json", "absent.p12"}) {
    EXPECT_EQ(failure_of(name), "certificate: cannot open the key file \"" + name + "\" in " +
                                    fs::current_path().string() + ": No such file or directory");
  }
}

// As ssh does with a private key: a key file that another user may read or write, or that is
// someone else's, or reached through a symbolic link, is refused with the way to fix it.
TEST_F(KeyFileTest, AKeyOthersMayReadOrReplaceIsRefused) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool symlink;
    bool other_owner;
    const char* failure;  // empty: loaded
  };
  const auto own = fs::perms::owner_read | fs::perms::owner_write;
  const std::string uid = std::to_string(geteuid());
  const std::string fix = ": it must be this user's (" + uid + ") and readable by it alone: ";
  const Case cases[] = {
      {"own.p12", own, false, false, ""},
      {"read-only.p12", fs::perms::owner_read, false, false, ""},
      {"group.p12", own | fs::perms::group_read, false, false, "0640"},
      {"others.p12", own | fs::perms::others_read, false, false, "0604"},
      {"group-writes.p12", own | fs::perms::group_write, false, false, "0620"},
      {"all.p12", fs::perms::all, false, false, "0777"},
      {"other-owner.p12", own, false, true, "0600"},
      {"link.p12", own, true, false, "link"},
  };
  for (const Case& c : cases) {
    const std::string target = c.symlink ? std::string("target.p12") : c.name;
    fs::copy_file(kPki + "/sa-legacy.p12", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, c.mode);
    if (c.symlink) fs::create_symlink(target, c.name);
    if (c.other_owner && (geteuid() != 0 || chown(c.name, 65534, 65534) != 0)) continue;
    const std::string got = failure_of(c.name);
    if (std::string(c.failure).empty()) {
      EXPECT_EQ(got, "loaded") << c.name;
    } else if (c.symlink) {
      EXPECT_EQ(got, "certificate: the key file \"link.p12\" is a symbolic link");
    } else {
      EXPECT_EQ(got, "certificate: the key file \"" + std::string(c.name) + "\" has mode " +
                         c.failure + " and owner " + (c.other_owner ? "65534" : uid) + fix +
                         "chmod 600 " + c.name)
          << c.name;
    }
  }
}

TEST_F(KeyFileTest, BrokenJsonKeyFailsNamingTheProblemWithoutQuotingTheKey) {
  const std::string not_service_account =
      "certificate: the key file is not a service account key (its type is not "
      "\"service_account\")";
  const std::string not_json = "certificate: the key file is not JSON";
  // OpenSSL's reason follows these.
  const std::string unreadable =
      "certificate: the private key in the key file is not a readable PEM private key: ";
  std::vector<std::pair<std::string, std::string>> cases = {
      {key_text({{"type", json_string("authorized_user")}}), not_service_account},
      {key_text({{"type", json_string("SERVICE_ACCOUNT")}}), not_service_account},
      {key_text({{"type", "1"}}), not_service_account},
      {key_text({{"type", ""}}), not_service_account},
      {key_text({{"private_key", "null"}}),
       "certificate: private_key in the key file is not a string"},
      {key_text({{"private_key", R"(["-----BEGIN PRIVATE KEY-----"])"}}),
       "certificate: private_key in the key file is not a string"},
      {key_text({{"token_uri", "true"}}), "certificate: token_uri in the key file is not a string"},
      {key_text({{"token_uri", R"("")"}}), "certificate: token_uri in the key file is empty"},
      {key_text({{"private_key", json_string(read_text_file(kPki + "/sa.pem"))}}), unreadable},
      {key_text({{"private_key", json_string("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n"
                                             "-----END PRIVATE KEY-----\n")}}),
       unreadable},
      {key_text({{"private_key", json_string(encrypted_account_key_pem())}}), unreadable},
      {key_text({{"private_key", json_string(ec_key_pem())}}),
       "certificate: the private key is not RSA"},
      {"", not_json},
      {"type: service_account\n", not_json},
      {key_text() + "x", not_json},
      {key_text() + key_text(), not_json},
      {key_text().substr(0, key_text().find("-----END")), not_json},
      {read_text_file(kPki + "/sa.key"), not_json},
      {"[" + key_text() + "]", "certificate: the key file is not a JSON object"}};
  for (const std::string field : {"private_key", "client_email", "private_key_id"}) {
    cases.push_back({key_text({{field, ""}}), "certificate: the key file has no " + field});
    cases.push_back(
        {key_text({{field, "42"}}), "certificate: " + field + " in the key file is not a string"});
    cases.push_back(
        {key_text({{field, R"("")"}}), "certificate: " + field + " in the key file is empty"});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [text, failure] = cases[i];
    testing_support::write_text_file("key.json", text);
    const std::string message = failure_of("key.json");
    if (failure.ends_with(": ")) {
      EXPECT_EQ(message.rfind(failure, 0), 0u) << "case " << i << ": " << message;
    } else {
      EXPECT_EQ(message, failure) << "case " << i;
    }
    expect_no_key_material(message);
  }
}

// The account's key and certificate as PKCS#12, the key encrypted with key_pbe (NID_undef: the
// file holds no key) and the certificate with certificate_pbe. It is made in a library context
// of its own, so the legacy provider it may need is not loaded where the file is read.
std::string pkcs12_file(int key_pbe, int certificate_pbe) {
  std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)> context(OSSL_LIB_CTX_new(),
                                                                 OSSL_LIB_CTX_free);
  using Provider = std::unique_ptr<OSSL_PROVIDER, int (*)(OSSL_PROVIDER*)>;
  const Provider legacy(OSSL_PROVIDER_load(context.get(), "legacy"), OSSL_PROVIDER_unload);
  const Provider standard(OSSL_PROVIDER_load(context.get(), "default"), OSSL_PROVIDER_unload);
  std::unique_ptr<FILE, int (*)(FILE*)> key_in(std::fopen((kPki + "/sa.key").c_str(), "r"), fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> certificate_in(std::fopen((kPki + "/sa.pem").c_str(), "r"),
                                                       fclose);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(key_in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> certificate(
      PEM_read_X509(certificate_in.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(
      PKCS12_create_ex("notasecret", "privatekey", key_pbe == NID_undef ? nullptr : key.get(),
                       certificate.get(), nullptr, key_pbe, certificate_pbe, 0, 0, 0, context.get(),
                       nullptr),
      PKCS12_free);
  unsigned char* der = nullptr;
  const int size = p12 ? i2d_PKCS12(p12.get(), &der) : 0;
  std::string bytes(reinterpret_cast<const char*>(der),
                    static_cast<std::size_t>(std::max(size, 0)));
  OPENSSL_free(der);
  return bytes;
}

// The files made by pkcs12_file rather than taken from the test PKI, each with its key's and
// its certificate's encryption.
const std::map<std::string, std::pair<int, int>> kMadeFiles = {
    {"no-key.p12", {NID_undef, NID_pbe_WithSHA1And40BitRC2_CBC}},
    {"rc2-key.p12", {NID_pbe_WithSHA1And40BitRC2_CBC, NID_aes_256_cbc}},
    {"des-certificate.p12", {NID_aes_256_cbc, NID_des_cbc}}};

struct ProviderCase {
  const char* name;
  std::vector<std::string> files;  // loaded in turn in one process
  std::string password;
  bool legacy_module;  // false: the legacy provider cannot be found
  std::string outcomes;
};

// Runs in a process of its own, since the providers are the process's and other tests load the
// legacy one. Loads the case's files in turn from a scratch folder, each a copy from the test
// PKI or made here, and exits 0 only when each outcome, and whether the legacy provider is
// loaded after it, are as the case expects.
[[noreturn]] void load_in_a_fresh_process(const ProviderCase& c) {
  const fs::path scratch =
      fs::temp_directory_path() / ("registry-providers-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  fs::current_path(scratch);
  if (!c.legacy_module) setenv("OPENSSL_MODULES", scratch.c_str(), 1);
  std::string outcomes;
  for (const std::string& file : c.files) {
    if (file == "key.json") {
      testing_support::write_text_file(file, key_text());
    } else if (const auto made = kMadeFiles.find(file); made != kMadeFiles.end()) {
      testing_support::write_text_file(file, pkcs12_file(made->second.first, made->second.second));
    } else {
      fs::copy_file(kPki + "/" + file, file);
    }
    std::string outcome = "loaded";
    try {
      load_service_account_key(file, c.password);
    } catch (const Failure& failure) {
      outcome = failure.what();
    }
    outcomes += (outcomes.empty() ? "" : " | ") + outcome + ", legacy " +
                (OSSL_PROVIDER_available(nullptr, "legacy") == 1 ? "yes" : "no");
  }
  fs::current_path("/");
  fs::remove_all(scratch);
  std::fprintf(stderr, "%s\n", outcomes.c_str());
  std::exit(outcomes == c.outcomes ? 0 : 1);
}

// The legacy provider is loaded only when a PKCS#12 file needs it, and every outcome is the
// same as with it loaded from the start.
TEST(KeyFileProviders, LegacyIsLoadedOnlyForAFileThatNeedsIt) {
  // Re-runs this test alone in a new process, so that no earlier test's providers carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string mac_failure =
      "certificate: wrong password or damaged key file: error:11800071:PKCS12 routines::mac "
      "verify failure, legacy ";
  const std::vector<ProviderCase> cases = {
      {"AesAndJsonNeedNoLegacy",
       {"sa-aes.p12", "key.json", "sa-legacy.p12"},
       "notasecret",
       true,
       "loaded, legacy no | loaded, legacy no | loaded, legacy yes"},
      {"TheMacRefusesAWrongPassword",
       {"sa-aes.p12", "sa-legacy.p12"},
       "wrongpassw",
       true,
       mac_failure + "no | " + mac_failure + "yes"},
      {"NoKeyBehindRc2",
       {"no-key.p12"},
       "notasecret",
       true,
       "certificate: the key file holds no private key, legacy yes"},
      {"Rc2Key", {"rc2-key.p12"}, "notasecret", true, "loaded, legacy yes"},
      {"DesCertificateUnderPbes2",
       {"des-certificate.p12"},
       "notasecret",
       true,
       "loaded, legacy yes"},
      {"NoLegacyModule",
       {"sa-legacy.p12", "sa-aes.p12"},
       "notasecret",
       false,
       "certificate: wrong password or damaged key file: error:0308010C:digital envelope "
       "routines::unsupported, legacy no | loaded, legacy no"}};
  for (const ProviderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(load_in_a_fresh_process(c), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kolvo
