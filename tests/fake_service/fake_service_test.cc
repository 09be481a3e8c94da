// The fake's own contract: where it is wrong, the program's tests would pass or fail for the wrong
// reason.
#include "fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>

#include "column_name_cases.h"

namespace {

using nlohmann::json;

std::string pki(const std::string& name) { return std::string(TEST_PKI_DIR) + "/" + name; }

fake::ServiceOptions options(const std::string& cert_name = "server") {
  fake::ServiceOptions o;
  o.pki_dir = TEST_PKI_DIR;
  o.cert_name = cert_name;
  return o;
}

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct AuthSafesFree {
  void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const {
    sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
  }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr read_private_key(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr read_cert_key(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

std::string b64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string sign_jwt(const json& header, const json& claims, const std::string& key_file) {
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  PkeyPtr key = read_private_key(key_file);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  EXPECT_TRUE(key && ctx);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  sig.resize(len);
  return input + "." + b64url(sig);
}

const char kGrant[] = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";
const char kForm[] = "application/x-www-form-urlencoded";

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<fake::FakeService>(options());
    service_->start();
  }

  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->port());
    c->set_ca_cert_path(pki("ca.pem"));
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    // Paths go out exactly as the tests write them; the client would otherwise turn '+' and '\''
    // into escapes and hide how the fake reads them.
    c->set_url_encode(false);
    return c;
  }

  json claims() const {
    const long long now = static_cast<long long>(std::time(nullptr));
    return {{"iss", "registry-reader@registry-project.iam.gserviceaccount.com"},
            {"scope", "https://spreadsheets.google.com/feeds"},
            {"aud", service_->token_uri()},
            {"iat", now},
            {"exp", now + 3600}};
  }

  static json jwt_header() { return {{"alg", "RS256"}, {"typ", "JWT"}}; }

  httplib::Result post_token(const std::string& body, const char* type = kForm) {
    return client()->Post("/token", body, type);
  }

  std::string get_token() { return get_token(claims()); }

  std::string get_token(const json& claim_set) {
    auto res = post_token(std::string("grant_type=") + kGrant +
                          "&assertion=" + sign_jwt(jwt_header(), claim_set, pki("sa.key")));
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false).value("access_token", "");
  }

  httplib::Result get(const std::string& path, const std::string& token) {
    return client()->Get(path, {{"Authorization", "Bearer " + token}});
  }

  std::unique_ptr<fake::FakeService> service_;
};

TEST(DeriveColumnNames, LowercasesAndKeepsOnlyLettersAndDigitsOfAnyScript) {
  const std::vector<std::string> header = {"Serial Number", "Time 2 Eat!", "letters_pl", "Teléfono",
                                           "ΌΝΟΜΑ Σ",       "Имя Ёлки",    "name",       "Name",
                                           "NAME!",         "***",         "",           "東京 2"};
  const std::vector<std::string> expected = {"serialnumber", "time2eat", "letterspl", "teléfono",
                                             "όνομασ",       "имяёлки",  "name",      "name_2",
                                             "name_3",       "_cztg3",   "_d180g",    "東京2"};
  EXPECT_EQ(fake::derive_column_names(header), expected);
}

TEST(DeriveColumnNames, EmptyNamesAreNotCountedAsRepeats) {
  EXPECT_EQ(fake::derive_column_names({"", "a", "!", "A", "a b", "ab"}),
            (std::vector<std::string>{"_cn6ca", "a", "_cpzh4", "a_2", "ab", "ab_2"}));
}

class DeriveColumnNamesTable : public testing::TestWithParam<testing_support::ColumnNameCase> {};

TEST_P(DeriveColumnNamesTable, GivesTheNamesOfTheTable) {
  EXPECT_EQ(fake::derive_column_names(GetParam().header), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Headers, DeriveColumnNamesTable,
                         testing::ValuesIn(testing_support::kColumnNameCases),
                         testing_support::column_name_case_name);

TEST(PositionalColumnName, ColumnsAToTAndFarther) {
  const std::vector<std::string>& expected = testing_support::kPositionalNamesAToT;
  for (std::size_t column = 0; column < expected.size(); ++column) {
    EXPECT_EQ(fake::positional_column_name(column), expected[column]) << column;
  }
  for (const auto& [column, name] : testing_support::kFarPositionalNames) {
    EXPECT_EQ(fake::positional_column_name(column), name) << column;
  }
  EXPECT_EQ(fake::derive_column_names(std::vector<std::string>(expected.size(), "--")), expected);
}

TEST_F(FakeServiceTest, ValidAssertionIssuesBearerToken) {
  const std::string assertion = sign_jwt(jwt_header(), claims(), pki("sa.key"));
  auto res = post_token(std::string("grant_type=") + kGrant + "&assertion=" + assertion);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      res->body, m,
      std::regex(
          R"re(\{"access_token":"([0-9a-f]{32})","token_type":"Bearer","expires_in":3600\})re")))
      << res->body;
  EXPECT_EQ(service_->issued_tokens(), std::vector<std::string>{m[1].str()});

  const auto recorded = service_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/token");
  EXPECT_EQ(recorded[0].body, std::string("grant_type=") + kGrant + "&assertion=" + assertion);
  EXPECT_EQ(recorded[0].status, 200);
}

TEST_F(FakeServiceTest, RejectsEveryFlawedTokenRequest) {
  const long long now = static_cast<long long>(std::time(nullptr));
  auto with = [&](const char* name, json value) {
    json c = claims();
    c[name] = std::move(value);
    return std::string("grant_type=") + kGrant +
           "&assertion=" + sign_jwt(jwt_header(), c, pki("sa.key"));
  };
  const std::string good = sign_jwt(jwt_header(), claims(), pki("sa.key"));
  json hs256 = jwt_header();
  hs256["alg"] = "HS256";
  json no_typ = jwt_header();
  no_typ.erase("typ");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other key", std::string("grant_type=") + kGrant +
                        "&assertion=" + sign_jwt(jwt_header(), claims(), pki("other-sa.key"))},
      {"scope", with("scope", "https://spreadsheets.google.com/feeds/")},
      {"scope list", with("scope", "https://spreadsheets.google.com/feeds https://x")},
      {"aud", with("aud", "https://oauth2.googleapis.com/token")},
      {"aud slash", with("aud", service_->token_uri() + "/")},
      {"iss", with("iss", "someone-else@other-project.iam.gserviceaccount.com")},
      {"exp", with("exp", now + 3599)},
      {"exp float", with("exp", static_cast<double>(now + 3600))},
      {"iat old", with("iat", now - 400)},
      {"alg", std::string("grant_type=") + kGrant +
                  "&assertion=" + sign_jwt(hs256, claims(), pki("sa.key"))},
      {"typ", std::string("grant_type=") + kGrant +
                  "&assertion=" + sign_jwt(no_typ, claims(), pki("sa.key"))},
      {"padded", std::string("grant_type=") + kGrant + "&assertion=" + good + "%3D"},
      {"tampered", std::string("grant_type=") + kGrant + "&assertion=" + good.substr(0, 10) +
                       (good[10] == 'A' ? "B" : "A") + good.substr(11)},
      {"grant", "grant_type=jwt-bearer&assertion=" + good},
      {"no assertion", std::string("grant_type=") + kGrant},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto res = post_token(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("error", ""), "invalid_grant");
  }
  auto json_body =
      post_token(std::string("grant_type=") + kGrant + "&assertion=" + good, "application/json");
  ASSERT_TRUE(json_body);
  EXPECT_EQ(json_body->status, 400);
  EXPECT_TRUE(service_->issued_tokens().empty());
}

TEST_F(FakeServiceTest, FeedsNeedExactlyOneIssuedBearerToken) {
  const std::string token = get_token();
  const std::string feed = "/feeds/spreadsheets/private/full";
  const std::vector<std::pair<std::string, httplib::Headers>> cases = {
      {"none", {}},
      {"unknown", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}},
      {"scheme case", {{"Authorization", "bearer " + token}}},
      {"no scheme", {{"Authorization", token}}},
      {"twice", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}}},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    auto res = client()->Get(feed, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  service_->clear_requests();
  auto res = client()->Get(feed + "?v=3", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto recorded = service_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, feed);
  EXPECT_EQ(recorded[0].query, "v=3");
  EXPECT_EQ(recorded[0].status, 200);
  std::vector<std::string> auth;
  for (const auto& [name, value] : recorded[0].headers) {
    EXPECT_NE(name, "REMOTE_ADDR");
    if (name == "Authorization") auth.push_back(value);
  }
  EXPECT_EQ(auth, std::vector<std::string>{"Bearer " + token});
}

TEST_F(FakeServiceTest, SpreadsheetAndWorksheetFeeds) {
  fake::Model model;
  model.spreadsheets.push_back({std::nullopt, "k0", {}});
  model.spreadsheets.push_back(
      {"R&D \"Registry\"", "k1", {{"Cover", {}, {}, false}, {"Registry", {"A"}, {}}}});
  service_->set_scenario({model, {}});
  const std::string token = get_token();
  const std::string base = service_->base_url();

  auto sheets = get("/feeds/spreadsheets/private/full", token);
  ASSERT_TRUE(sheets);
  EXPECT_EQ(sheets->status, 200);
  EXPECT_EQ(sheets->get_header_value("Content-Type"), "application/atom+xml; charset=UTF-8");
  const std::string& s = sheets->body;
  EXPECT_EQ(
      s.rfind("<?xml version='1.0' encoding='UTF-8'?><feed xmlns=\"http://www.w3.org/2005/Atom\"",
              0),
      0u);
  EXPECT_NE(s.find("<openSearch:totalResults>2</openSearch:totalResults>"), std::string::npos);
  const std::size_t first = s.find("<entry>");
  const std::size_t second = s.find("<entry>", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(s.substr(first, second - first).find("<title"), std::string::npos);
  EXPECT_NE(s.find("<title type=\"text\">R&amp;D &quot;Registry&quot;</title>", second),
            std::string::npos);
  EXPECT_NE(s.find("<link rel=\"http://schemas.google.com/spreadsheets/2006#worksheetsfeed\" "
                   "type=\"application/atom+xml\" href=\"" +
                   base + "/feeds/worksheets/k1/private/full\"/>"),
            std::string::npos);

  auto ws = get("/feeds/worksheets/k1/private/full", token);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 200);
  const std::string list_rel = "rel=\"http://schemas.google.com/spreadsheets/2006#listfeed\"";
  EXPECT_EQ(ws->body.find(list_rel), ws->body.rfind(list_rel)) << "only one worksheet has a link";
  EXPECT_NE(ws->body.find("<link " + list_rel + " type=\"application/atom+xml\" href=\"" + base +
                          "/feeds/list/k1/od7/private/full\"/>"),
            std::string::npos);
  EXPECT_NE(ws->body.find(base + "/feeds/cells/k1/od6/private/full"), std::string::npos);

  for (const std::string path :
       {"/feeds/worksheets/nope/private/full", "/feeds/worksheets/k1/private/values",
        "/feeds/list/k1/od8/private/full", "/feeds/spreadsheets/private/full/"}) {
    SCOPED_TRACE(path);
    auto res = get(path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

// Behind a proxy the client only ever sees the proxy's origin: the links it follows and the
// audience it signs for must name that origin, not the port the fake listens on.
TEST_F(FakeServiceTest, PublicBaseUrlStandsInForTheFakesOwnOrigin) {
  fake::ServiceOptions o = options();
  o.public_base_url = "https://127.0.0.1:1";
  service_ = std::make_unique<fake::FakeService>(o);
  service_->start();
  EXPECT_EQ(service_->base_url(), "https://127.0.0.1:1");
  EXPECT_EQ(service_->token_uri(), "https://127.0.0.1:1/token");
  service_->set_scenario({fake::Model{{{"Inventory", "k1", {{"Registry", {"A"}, {}}}}}},
                          {{"/feeds/list/k1/od6/private/full", {200, "text/plain", "{{base}}"}}}});

  json own_origin = claims();
  own_origin["aud"] = "https://127.0.0.1:" + std::to_string(service_->port()) + "/token";
  auto refused = post_token(std::string("grant_type=") + kGrant +
                            "&assertion=" + sign_jwt(jwt_header(), own_origin, pki("sa.key")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  const std::string token = get_token();  // signed for the public token URI
  ASSERT_FALSE(token.empty());
  auto sheets = get("/feeds/spreadsheets/private/full", token);
  ASSERT_TRUE(sheets);
  EXPECT_NE(sheets->body.find("href=\"https://127.0.0.1:1/feeds/worksheets/k1/private/full\""),
            std::string::npos);
  EXPECT_EQ(sheets->body.find(":" + std::to_string(service_->port()) + "/"), std::string::npos);
  auto canned = get("/feeds/list/k1/od6/private/full", token);
  ASSERT_TRUE(canned);
  EXPECT_EQ(canned->body, "https://127.0.0.1:1");
}

TEST_F(FakeServiceTest, ListFeedEscapesAndStopsAtFirstBlankRow) {
  fake::Worksheet ws{"Registry", {"Name", "Notes", "Name", "", "!"}, {}};
  ws.rows = {{"a&b", "<x> \"q\" 'y'", "", "fourth", "fifth"},
             {"only"},
             {"", "second cell"},
             {"", "", "", ""},
             {"after blank"}};
  service_->set_scenario({{{{"Sheet", "k", {ws}}}}, {}});
  auto res = get("/feeds/list/k/od6/private/full", get_token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& b = res->body;
  EXPECT_NE(b.find("<openSearch:totalResults>3</openSearch:totalResults>"), std::string::npos);
  EXPECT_NE(b.find("<gsx:name>a&amp;b</gsx:name><gsx:notes>&lt;x&gt; &quot;q&quot; &#39;y&#39;"
                   "</gsx:notes><gsx:name_2></gsx:name_2><gsx:_cre1l>fourth</gsx:_cre1l>"
                   "<gsx:_chk2m>fifth</gsx:_chk2m></entry>"),
            std::string::npos);
  EXPECT_NE(b.find("<content type=\"text\">notes: &lt;x&gt; &quot;q&quot; &#39;y&#39;, "
                   "_cre1l: fourth, _chk2m: fifth</content>"),
            std::string::npos);
  EXPECT_NE(b.find("<title type=\"text\">only</title><content type=\"text\"></content>"),
            std::string::npos);
  EXPECT_NE(b.find("<gsx:name>only</gsx:name><gsx:notes></gsx:notes><gsx:name_2></gsx:name_2>"
                   "<gsx:_cre1l></gsx:_cre1l><gsx:_chk2m></gsx:_chk2m></entry>"),
            std::string::npos);
  EXPECT_NE(b.find("<content type=\"text\">notes: second cell</content>"), std::string::npos);
  EXPECT_EQ(b.find("after blank"), std::string::npos);
}

// The list feed has the columns the values answer has: the header up to its last non-empty
// cell in every row, and beyond it each row's own cells up to its last non-empty one.
TEST_F(FakeServiceTest, ListFeedNamesCellsBeyondTheHeaderByPosition) {
  const fake::Worksheet ws{
      "Registry", {"serialnumber", "", "name", "", ""}, {{"S1", "a", "b", "", "x", ""}, {"S2"}}};
  service_->set_scenario({{{{"Sheet", "k", {ws}}}}, {}});
  auto res = get("/feeds/list/k/od6/private/full", get_token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& b = res->body;
  EXPECT_NE(b.find("<gsx:serialnumber>S1</gsx:serialnumber><gsx:_cokwr>a</gsx:_cokwr>"
                   "<gsx:name>b</gsx:name><gsx:_cre1l></gsx:_cre1l><gsx:_chk2m>x</gsx:_chk2m>"
                   "</entry>"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("<gsx:serialnumber>S2</gsx:serialnumber><gsx:_cokwr></gsx:_cokwr>"
                   "<gsx:name></gsx:name></entry>"),
            std::string::npos)
      << b;
  EXPECT_EQ(fake::values_answer(ws),
            R"({"range":"'Registry'!A1:Z1000","majorDimension":"ROWS","values":)"
            R"([["serialnumber","","name"],["S1","a","b","","x"],["S2"]]})");
}

TEST_F(FakeServiceTest, OverridesReplaceAnswersButKeepTheBearerCheck) {
  fake::Scenario scenario{fake::sample_model(), {}};
  scenario.overrides["/feeds/spreadsheets/private/full"] = {503, "text/plain",
                                                            "down, see {{base}}/x on {{port}}"};
  scenario.overrides["/token"] = {200, "application/json",
                                  R"({"access_token":"canned","expires_in":60,"extra":1})"};
  service_->set_scenario(scenario);

  auto token = post_token("anything");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  EXPECT_EQ(token->body, R"({"access_token":"canned","expires_in":60,"extra":1})");

  auto unauthorised = get("/feeds/spreadsheets/private/full", "other");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  auto res = get("/feeds/spreadsheets/private/full", "canned");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body,
            "down, see " + service_->base_url() + "/x on " + std::to_string(service_->port()));
  auto list = get("/feeds/list/inv01/od7/private/full", "canned");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find("<gsx:serialnumber>SN\\0042</gsx:serialnumber>"), std::string::npos);
}

TEST_F(FakeServiceTest, HundredThousandRowsRenderQuickly) {
  fake::Worksheet ws{"Registry", {"Serial Number", "Name"}, {}};
  for (int i = 0; i < 100000; ++i)
    ws.rows.push_back({std::string("SN-").append(std::to_string(i)), "Item"});
  service_->set_scenario({{{{"Big", "big", {ws}}}}, {}});
  const std::string token = get_token();
  const auto t0 = std::chrono::steady_clock::now();
  auto res = get("/feeds/list/big/od6/private/full", token);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<openSearch:totalResults>100000</openSearch:totalResults>"),
            std::string::npos);
  EXPECT_NE(res->body.find("<gsx:serialnumber>SN-99999</gsx:serialnumber>"), std::string::npos);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// Percent-encodes everything but the unreserved characters.
std::string pct(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char kQueryStart[] = "mimeType='application/vnd.google-apps.spreadsheet' and name = '";
const char kQueryEnd[] = "' and trashed = false";
const char kDriveRest[] = "&fields=files%28id%2Cname%29&pageSize=1000";
const char kSheetsFields[] = "fields=sheets.properties%28sheetId%2Ctitle%2Cindex%29";
const char kInvalidValue[] =
    R"({"error":{"code":400,"message":"Invalid Value","status":"INVALID_ARGUMENT"}})";

std::string unparsable_range(const std::string& range) {
  return R"({"error":{"code":400,"message":"Unable to parse range: )" + range +
         R"(","status":"INVALID_ARGUMENT"}})";
}

TEST_F(FakeServiceTest, DriveSearchReadsTheEscapedTitleAndMatchesIgnoringAsciiCase) {
  fake::Model model;
  model.spreadsheets = {
      {"Bob's \\ Sheet", "exact", {}},
      {"Bobs \\ Sheet", "no-quote", {}},
      {std::nullopt, "untitled", {}},
      {"BOB'S \\ sheet", "folded", {}},
      {"Bob's \\\\ Sheet", "two-bs", {}},
      {"C++", "plus", {}},
      {"C  ", "spaces", {}},
  };
  service_->set_scenario({model, {}});
  const std::string token = get_token();

  auto res =
      get("/drive/v3/files?q=" + pct(std::string(kQueryStart) + R"(Bob\'s \\ Sheet)" + kQueryEnd) +
              kDriveRest,
          token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(res->body, R"({"files":[{"id":"exact","name":"Bob's \\ Sheet"},{"id":"untitled"},)"
                       R"({"id":"folded","name":"BOB'S \\ sheet"}]})");

  // '+' is a literal plus, not a space; parameter order and leaving "(),"" unencoded are fine.
  res = get("/drive/v3/files?pageSize=1000&fields=files(id,name)&q=" + pct(kQueryStart) + "C++" +
                pct(kQueryEnd),
            token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"files":[{"id":"untitled"},{"id":"plus","name":"C++"}]})");

  service_->set_scenario({{{{"Other", "o", {}}}}, {}});
  res = get(
      "/drive/v3/files?q=" + pct(std::string(kQueryStart) + "Inventory" + kQueryEnd) + kDriveRest,
      token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"files":[]})");
}

TEST_F(FakeServiceTest, DriveSearchRejectsAnyOtherQuery) {
  service_->set_scenario({fake::sample_model(), {}});
  const std::string token = get_token();
  const std::string q = "q=" + pct(std::string(kQueryStart) + "Inventory" + kQueryEnd);
  const std::string fields = "&fields=files%28id%2Cname%29";
  auto with_q = [&](const std::string& query) {
    return "q=" + pct(query) + fields + "&pageSize=1000";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fields spaced", q + "&fields=" + pct("files(id, name)") + "&pageSize=1000"},
      {"fields more", q + "&fields=" + pct("files(id,name,mimeType)") + "&pageSize=1000"},
      {"page size", q + fields + "&pageSize=1001"},
      {"no fields", q + "&pageSize=1000"},
      {"no q", fields.substr(1) + "&pageSize=1000"},
      {"q twice", q + "&" + q + fields + "&pageSize=1000"},
      {"extra parameter", q + fields + "&pageSize=1000&spaces=drive"},
      {"bad percent escape", "q=%zz" + fields + "&pageSize=1000"},
      {"unescaped quote", with_q(std::string(kQueryStart) + "Bob's" + kQueryEnd)},
      {"unknown escape", with_q(std::string(kQueryStart) + "a\\nb" + kQueryEnd)},
      {"unterminated", with_q(std::string(kQueryStart) + "a\\'")},
      {"other spacing", with_q("mimeType = 'application/vnd.google-apps.spreadsheet' and name = "
                               "'Inventory' and trashed = false")},
      {"trashed", with_q(std::string(kQueryStart) + "Inventory' and trashed = true")},
      {"form-encoded spaces",
       "q=mimeType%3D%27application%2Fvnd.google-apps.spreadsheet%27+and+name+%3D+%27Inventory%27+"
       "and+trashed+%3D+false" +
           fields + "&pageSize=1000"},
  };
  for (const auto& [name, query] : cases) {
    SCOPED_TRACE(name);
    auto res = get("/drive/v3/files?" + query, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(res->body, kInvalidValue);
  }
}

const char kPagedFields[] = "&fields=nextPageToken%2CincompleteSearch%2Cfiles%28id%2Cname%29";
const char kAllDrives[] =
    "&corpora=allDrives&includeItemsFromAllDrives=true&supportsAllDrives=true";

std::string drive_search(const std::string& title, const std::string& rest) {
  return "/drive/v3/files?q=" + pct(std::string(kQueryStart) + title + kQueryEnd) + rest;
}

// A search answer whose page token, if any, is taken out and stands as "T" in the body, so that
// the rest can be compared byte for byte.
struct DrivePage {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string token;
};

class DriveSearchTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    token_ = get_token();
  }

  DrivePage search(const std::string& title, const std::string& rest) {
    DrivePage page;
    auto res = get(drive_search(title, rest), token_);
    if (!res) return page;
    page.status = res->status;
    page.body = res->body;
    static const std::regex kToken(R"re("nextPageToken":"([^"]*)")re");
    std::smatch m;
    if (std::regex_search(res->body, m, kToken)) {
      page.token = m[1].str();
      page.body = m.prefix().str() + R"("nextPageToken":"T")" + m.suffix().str();
    }
    return page;
  }

  // Follows the tokens from the first page (at most 20 pages); the number of files on each page.
  std::vector<std::size_t> page_sizes(const std::string& rest, std::vector<std::string>& ids) {
    std::vector<std::size_t> sizes;
    std::string token;
    for (int i = 0; i < 20; ++i) {
      const DrivePage page =
          search("Inventory", rest + (token.empty() ? "" : "&pageToken=" + pct(token)));
      EXPECT_EQ(page.status, 200) << page.body;
      const json body = json::parse(page.body, nullptr, false);
      if (page.status != 200 || !body.is_object()) break;
      sizes.push_back(body["files"].size());
      for (const auto& file : body["files"]) ids.push_back(file["id"]);
      if (page.token.empty()) break;
      token = page.token;
    }
    return sizes;
  }

  std::string token_;
};

TEST_F(DriveSearchTest, PagesFollowTheScenarioEmptyOnesIncluded) {
  fake::Scenario scenario;
  scenario.model.spreadsheets = {
      {"inventory", "folded", {}}, {"Other", "other", {}}, {"Inventory", "inv", {}}};
  scenario.drive_pages = {0, 1};
  service_->set_scenario(scenario);
  const std::string rest = std::string(kPagedFields) + "&pageSize=1000";

  const DrivePage first = search("Inventory", rest);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"nextPageToken":"T","incompleteSearch":false,"files":[]})");
  ASSERT_GE(first.token.size(), 16u);

  const DrivePage second = search("Inventory", "&pageToken=" + pct(first.token) + rest);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"nextPageToken":"T","incompleteSearch":false,)"
                         R"("files":[{"id":"folded","name":"inventory"}]})");
  ASSERT_FALSE(second.token.empty());
  EXPECT_NE(second.token, first.token);

  const DrivePage third = search("Inventory", rest + "&pageToken=" + pct(second.token));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, R"({"incompleteSearch":false,"files":[{"id":"inv","name":"Inventory"}]})");

  // A page asked for again (a retry) comes again, with the same token to the next one.
  const DrivePage again = search("Inventory", rest + "&pageToken=" + pct(first.token));
  EXPECT_EQ(again.body, second.body);
  EXPECT_EQ(again.token, second.token);

  // A client that does not ask for the token gets the same first page and never learns of more.
  const DrivePage blind = search("Inventory", kDriveRest);
  EXPECT_EQ(blind.status, 200);
  EXPECT_EQ(blind.body, R"({"files":[]})");
}

TEST_F(DriveSearchTest, NoPageHoldsMoreThanPageSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> plan;
    std::string page_size;
    std::size_t matches;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"default of 100", {}, "", 101, {100, 1}},
      {"up to 1000", {}, "&pageSize=1000", 101, {101}},
      {"exact fit", {}, "&pageSize=2", 4, {2, 2}},
      {"planned page cut short", {3}, "&pageSize=2", 4, {2, 1, 1}},
      {"planned pages past the end", {5, 1}, "&pageSize=1000", 2, {2, 0, 0}},
      {"rest is empty", {1}, "&pageSize=1000", 1, {1, 0}},
      {"smallest", {}, "&pageSize=1", 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Scenario scenario;
    std::vector<std::string> expected_ids;
    for (std::size_t i = 0; i < c.matches; ++i) {
      expected_ids.push_back("s" + std::to_string(i));
      scenario.model.spreadsheets.push_back({"Inventory", expected_ids.back(), {}});
    }
    scenario.drive_pages = c.plan;
    service_->set_scenario(scenario);
    std::vector<std::string> ids;
    EXPECT_EQ(page_sizes(kPagedFields + c.page_size, ids), c.sizes);
    EXPECT_EQ(ids, expected_ids);
  }
}

TEST_F(DriveSearchTest, SharedDriveFilesOnlyForASearchOfAllDrives) {
  fake::Scenario scenario;
  scenario.model.spreadsheets = {{"Inventory", "mine", {}}, {"Inventory", "shared", {}, true}};
  service_->set_scenario(scenario);
  const std::string mine = R"({"files":[{"id":"mine","name":"Inventory"}]})";
  const std::string both =
      R"({"files":[{"id":"mine","name":"Inventory"},{"id":"shared","name":"Inventory"}]})";
  const std::string include_all =
      R"({"error":{"code":400,"message":"The includeItemsFromAllDrives parameter must be set to )"
      R"(true when driveId is specified or corpora contains drive or allDrives.",)"
      R"("status":"INVALID_ARGUMENT"}})";
  const std::string drive_id =
      R"({"error":{"code":400,"message":"The driveId parameter must be specified if and only if )"
      R"(corpora is set to drive.","status":"INVALID_ARGUMENT"}})";
  struct Case {
    std::string params;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, mine},
      {"&corpora=allDrives", 400, include_all},
      {"&includeItemsFromAllDrives=true", 200, mine},
      {"&supportsAllDrives=true", 200, mine},
      {"&corpora=allDrives&includeItemsFromAllDrives=true", 200, mine},
      {"&corpora=allDrives&supportsAllDrives=true", 400, include_all},
      {"&includeItemsFromAllDrives=true&supportsAllDrives=true", 200, mine},
      {kAllDrives, 200, both},
      {"&supportsAllDrives=true&includeItemsFromAllDrives=true&corpora=allDrives", 200, both},
      {"&corpora=allDrives&includeItemsFromAllDrives=false&supportsAllDrives=true", 400,
       include_all},
      {"&corpora=allDrives&includeItemsFromAllDrives=true&supportsAllDrives=false", 200, mine},
      {"&corpora=user&includeItemsFromAllDrives=true&supportsAllDrives=true", 200, mine},
      {"&corpora=drive&includeItemsFromAllDrives=true&supportsAllDrives=true", 400, drive_id},
      {"&corpora=domain", 400, kInvalidValue},
      {"&corpora=alldrives&includeItemsFromAllDrives=true&supportsAllDrives=true", 400,
       kInvalidValue},
      {"&corpora=allDrives&includeItemsFromAllDrives=True&supportsAllDrives=true", 400,
       kInvalidValue},
      {"&supportsAllDrives=1", 400, kInvalidValue},
      {"&driveId=d&corpora=drive&includeItemsFromAllDrives=true", 400, kInvalidValue},
      {std::string(kAllDrives) + "&corpora=allDrives", 400, kInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const DrivePage page = search("Inventory", kDriveRest + c.params);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.body, c.body);
  }
}

TEST_F(DriveSearchTest, RefusesBadForeignAndCrossSearchPageTokens) {
  fake::Scenario scenario;
  scenario.model.spreadsheets = {{"Inventory", "a", {}}, {"Inventory", "b", {}}};
  scenario.drive_pages = {1};
  service_->set_scenario(scenario);
  const std::string rest = std::string(kPagedFields) + kAllDrives;
  const std::string token = search("Inventory", rest).token;
  ASSERT_FALSE(token.empty());
  const std::string second =
      R"({"incompleteSearch":false,"files":[{"id":"b","name":"Inventory"}]})";
  EXPECT_EQ(search("Inventory", rest + "&pageToken=" + pct(token)).body, second);
  // Neither the fields nor the page size are part of the search.
  const DrivePage narrower =
      search("Inventory", std::string(kDriveRest) + kAllDrives + "&pageToken=" + pct(token));
  EXPECT_EQ(narrower.status, 200);
  EXPECT_EQ(narrower.body, R"({"files":[{"id":"b","name":"Inventory"}]})");

  // The same scenario on another fake hands out other tokens, which this one does not know.
  auto own = std::exchange(service_, std::make_unique<fake::FakeService>(options()));
  service_->start();
  service_->set_scenario(scenario);
  const std::string own_bearer = std::exchange(token_, get_token());
  const std::string foreign = search("Inventory", rest).token;
  service_ = std::move(own);
  token_ = own_bearer;
  ASSERT_FALSE(foreign.empty());
  EXPECT_NE(foreign, token);

  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string title;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"made up", "Inventory", rest + "&pageToken=" + std::string(token.size(), '0')},
      {"tampered", "Inventory", rest + "&pageToken=" + pct(tampered)},
      {"bearer token", "Inventory", rest + "&pageToken=" + token_},
      {"empty", "Inventory", rest + "&pageToken="},
      {"another fake's", "Inventory", rest + "&pageToken=" + pct(foreign)},
      {"other title", "inventory", rest + "&pageToken=" + pct(token)},
      {"not all drives", "Inventory", kPagedFields + std::string("&pageToken=") + pct(token)},
      {"other corpora", "Inventory",
       std::string(kPagedFields) +
           "&corpora=user&includeItemsFromAllDrives=true&supportsAllDrives=true&pageToken=" +
           pct(token)},
      {"ordered", "Inventory", rest + "&orderBy=createdTime&pageToken=" + pct(token)},
      {"twice", "Inventory", rest + "&pageToken=" + pct(token) + "&pageToken=" + pct(token)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DrivePage page = search(c.title, c.params);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, kInvalidValue);
  }

  // A new scenario forgets the tokens of the old one.
  service_->set_scenario(scenario);
  const DrivePage stale = search("Inventory", rest + "&pageToken=" + pct(token));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, kInvalidValue);
}

TEST_F(DriveSearchTest, ShowsOnlyTheMembersAskedFor) {
  struct Case {
    const char* fields;
    bool incomplete;
    std::string body;
  };
  const std::string files = R"("files":[{"id":"a","name":"Inventory"}]})";
  const std::vector<Case> cases = {
      {"files(id,name)", false, "{" + files},
      {"files(id,name)", true, "{" + files},
      {"nextPageToken,files(id,name)", true, "{" + files},
      {"incompleteSearch,files(id,name)", false, R"({"incompleteSearch":false,)" + files},
      {"nextPageToken,incompleteSearch,files(id,name)", false,
       R"({"incompleteSearch":false,)" + files},
      {"nextPageToken,incompleteSearch,files(id,name)", true,
       R"({"incompleteSearch":true,)" + files},
      {"files(id,name),incompleteSearch,nextPageToken", true,
       R"({"incompleteSearch":true,)" + files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + (c.incomplete ? " incomplete" : ""));
    fake::Scenario scenario;
    scenario.model.spreadsheets = {{"Inventory", "a", {}}};
    scenario.drive_incomplete_search = c.incomplete;
    service_->set_scenario(scenario);
    // Unencoded, as a client may send the mask's punctuation.
    const DrivePage page = search("Inventory", std::string("&fields=") + c.fields);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, c.body);
    EXPECT_TRUE(page.token.empty());
  }
  fake::Scenario paged;
  paged.model.spreadsheets = {{"Inventory", "a", {}}};
  paged.drive_pages = {0};
  paged.drive_incomplete_search = true;
  service_->set_scenario(paged);
  EXPECT_EQ(search("Inventory", "&fields=nextPageToken,files(id,name)").body,
            R"({"nextPageToken":"T","files":[]})");
  EXPECT_EQ(search("Inventory", "&fields=incompleteSearch,files(id,name)").body,
            R"({"incompleteSearch":true,"files":[]})");
}

TEST_F(DriveSearchTest, ListsInModelOrderForEverySortKey) {
  fake::Scenario scenario;
  scenario.model.spreadsheets = {
      {"Inventory", "z-first", {}}, {std::nullopt, "untitled", {}}, {"INVENTORY", "a-last", {}}};
  service_->set_scenario(scenario);
  const std::string expected = R"({"files":[{"id":"z-first","name":"Inventory"},)"
                               R"({"id":"untitled"},{"id":"a-last","name":"INVENTORY"}]})";
  for (const std::string order :
       {"createdTime", "createdTime desc", "name,modifiedTime desc",
        "folder,modifiedByMeTime,name_natural desc,quotaBytesUsed,recency,sharedWithMeTime,"
        "starred,viewedByMeTime"}) {
    SCOPED_TRACE(order);
    const DrivePage page = search("Inventory", kDriveRest + ("&orderBy=" + pct(order)));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, expected);
  }
}

TEST_F(DriveSearchTest, RefusesOtherMasksPageSizesAndSortKeys) {
  service_->set_scenario({fake::sample_model(), {}});
  const std::string fields = "&fields=files%28id%2Cname%29";
  std::vector<std::string> cases;
  for (const std::string mask :
       {"", "*", "files", "nextPageToken", "files(name,id)", "files(id,name),files(id,name)",
        "nextPageToken,nextPageToken,files(id,name)", "files(id,name),", ",files(id,name)",
        "nextPageToken,,files(id,name)", "nextPageToken, files(id,name)", "kind,files(id,name)",
        "nextPageToken,incompleteSearch,files(id,name,mimeType)",
        "nextPageTokens,files(id,name)"}) {
    cases.push_back("&fields=" + pct(mask));
  }
  for (const std::string size :
       {"0", "1001", "-1", "", "1e3", "10.0", "abc", "+5", "99999", "18446744073709551617"}) {
    cases.push_back(fields + "&pageSize=" + pct(size));
  }
  for (const std::string order :
       {"", "title", "createdtime", "createdTime asc", "createdTime,", ",createdTime",
        "createdTime  desc", "createdTime desc desc", "name, modifiedTime", " desc"}) {
    cases.push_back(fields + "&orderBy=" + pct(order));
  }
  for (const std::string& params : cases) {
    SCOPED_TRACE(params);
    const DrivePage page = search("Inventory", params);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, kInvalidValue);
  }
}

TEST_F(FakeServiceTest, SheetMetadataListsWorksheetsInOrder) {
  fake::Model model;
  model.spreadsheets.push_back(
      {"Book", "k1", {{"Cover", {}, {}, false}, {"Bob's \"Sheet\"", {"A"}, {}}}});
  model.spreadsheets.push_back({"No sheets", "k2", {}});
  service_->set_scenario({model, {}});
  const std::string token = get_token();
  const std::string expected =
      R"({"sheets":[{"properties":{"sheetId":1000,"title":"Cover","index":0}},)"
      R"({"properties":{"sheetId":1001,"title":"Bob's \"Sheet\"","index":1}}]})";

  for (const std::string& path :
       {std::string("/v4/spreadsheets/k1?") + kSheetsFields,
        std::string("/v4/spreadsheets/k1?fields=sheets.properties(sheetId,title,index)")}) {
    SCOPED_TRACE(path);
    auto res = get(path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(res->body, expected);
  }
  // Empty repeated fields are left out, as the live API does.
  auto none = get(std::string("/v4/spreadsheets/k2?") + kSheetsFields, token);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "{}");

  for (const std::string& path :
       {std::string("/v4/spreadsheets/k1"), std::string("/v4/spreadsheets/k1?fields=sheets"),
        std::string("/v4/spreadsheets/k1?fields=sheets.properties%28title%2Cindex%29"),
        std::string("/v4/spreadsheets/k1?") + kSheetsFields + "&majorDimension=ROWS"}) {
    SCOPED_TRACE(path);
    auto res = get(path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, kInvalidValue);
  }
  for (const std::string id : {"nope", "K1"}) {
    SCOPED_TRACE(id);
    auto res = get("/v4/spreadsheets/" + id + "?" + kSheetsFields, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(res->body, R"({"error":{"code":404,"message":"Requested entity was not found.",)"
                         R"("status":"NOT_FOUND"}})");
  }
}

TEST_F(FakeServiceTest, SheetMetadataCarriesTheSpreadsheetTitleWhenAsked) {
  const fake::Worksheet cover{"Cover", {}, {}, false};
  const fake::Worksheet registry{"Registry", {"A"}, {}};
  fake::Model model;
  model.spreadsheets = {{"Book \"1\"", "k1", {cover, registry}},
                        {std::nullopt, "k2", {registry}},
                        {"Empty", "k3", {}},
                        {std::nullopt, "k4", {}},
                        {"Shared", "k5", {registry}, true}};
  service_->set_scenario({model, {}});
  const std::string token = get_token();
  const std::string two_sheets =
      R"("sheets":[{"properties":{"sheetId":1000,"title":"Cover","index":0}},)"
      R"({"properties":{"sheetId":1001,"title":"Registry","index":1}}]})";
  const std::string one_sheet =
      R"("sheets":[{"properties":{"sheetId":1000,"title":"Registry","index":0}}]})";

  // The old mask first: its answer must not stand in for the new one's.
  auto old_mask = get(std::string("/v4/spreadsheets/k1?") + kSheetsFields, token);
  ASSERT_TRUE(old_mask);
  EXPECT_EQ(old_mask->body, "{" + two_sheets);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k1", R"({"properties":{"title":"Book \"1\""},)" + two_sheets},
      {"k2", "{" + one_sheet},
      {"k3", R"({"properties":{"title":"Empty"}})"},
      {"k4", "{}"},
      {"k5", R"({"properties":{"title":"Shared"},)" + one_sheet},
  };
  for (const auto& [id, expected] : cases) {
    for (const std::string mask :
         {"properties.title%2Csheets.properties%28sheetId%2Ctitle%2Cindex%29",
          "properties.title,sheets.properties(sheetId,title,index)"}) {
      SCOPED_TRACE(id + " " + mask);
      auto res = get("/v4/spreadsheets/" + id + "?fields=" + mask, token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(res->body, expected);
    }
  }
  auto shared_old_mask = get(std::string("/v4/spreadsheets/k5?") + kSheetsFields, token);
  ASSERT_TRUE(shared_old_mask);
  EXPECT_EQ(shared_old_mask->status, 200);
  EXPECT_EQ(shared_old_mask->body, "{" + one_sheet);

  for (const std::string mask :
       {"properties.title", "properties", "properties.title,sheets.properties",
        "sheets.properties(sheetId,title,index),properties.title",
        "properties(title),sheets.properties(sheetId,title,index)",
        "properties.title, sheets.properties(sheetId,title,index)",
        "properties.title,properties.title,sheets.properties(sheetId,title,index)"}) {
    SCOPED_TRACE(mask);
    auto res = get("/v4/spreadsheets/k1?fields=" + pct(mask), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, kInvalidValue);
  }
  auto twice =
      get("/v4/spreadsheets/k1?fields=" +
              pct("properties.title,sheets.properties(sheetId,title,index)") + "&" + kSheetsFields,
          token);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
  auto unknown =
      get("/v4/spreadsheets/nope?fields=properties.title,sheets.properties(sheetId,title,index)",
          token);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":{"code":404,"message":"Requested entity was not found.",)"
                           R"("status":"NOT_FOUND"}})");
}

TEST_F(FakeServiceTest, ValuesAreTheWholeGridWithTrailingEmptiesLeftOut) {
  fake::Worksheet ws{"Registry", {"Name", "Notes", ""}, {}};
  ws.rows = {{"a\"b\\c\x01\n é東", "", ""}, {}, {"", "x"}, {"", "", ""}, {"after"}, {"", ""}, {}};
  const fake::Worksheet empty{"Empty", {"", ""}, {{}, {"", ""}}};
  const fake::Worksheet no_header{"No header", {}, {{"x"}}};
  service_->set_scenario({{{{"Book", "k", {ws, empty, no_header}}}}, {}});
  const std::string token = get_token();

  auto res = get("/v4/spreadsheets/k/values/%27Registry%27?majorDimension=ROWS", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(res->body,
            R"({"range":"'Registry'!A1:Z1000","majorDimension":"ROWS","values":[["Name","Notes"],)"
            R"(["a\"b\\c\u0001\u000a é東"],[],["","x"],[],["after"]]})");
  EXPECT_EQ(json::parse(res->body)["values"][1][0], "a\"b\\c\x01\n é東");

  res = get("/v4/spreadsheets/k/values/%27Empty%27?majorDimension=ROWS", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"range":"'Empty'!A1:Z1000","majorDimension":"ROWS"})");

  res = get("/v4/spreadsheets/k/values/%27No%20header%27?majorDimension=ROWS", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"range":"'No header'!A1:Z1000","majorDimension":"ROWS","values":[[],["x"]]})");
}

TEST_F(FakeServiceTest, ValuesRangeIsOneQuotedPercentEncodedSegment) {
  const fake::Worksheet bobs{"Bob's Sheet", {"H"}, {{"v"}}};
  const fake::Worksheet registry{"Registry", {"R"}, {}};
  const fake::Worksheet slash{"A/B", {"S"}, {}};
  service_->set_scenario({{{{"Book", "k", {bobs, registry, slash}}}}, {}});
  const std::string token = get_token();

  const std::string path = "/v4/spreadsheets/k/values/%27Bob%27%27s%20Sheet%27";
  service_->clear_requests();
  auto res = get(path + "?majorDimension=ROWS", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      R"({"range":"'Bob''s Sheet'!A1:Z1000","majorDimension":"ROWS","values":[["H"],["v"]]})");
  const auto recorded = service_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, path);
  EXPECT_EQ(recorded[0].query, "majorDimension=ROWS");

  res = get("/v4/spreadsheets/k/values/%27A%2FB%27?majorDimension=ROWS", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"range":"'A/B'!A1:Z1000","majorDimension":"ROWS","values":[["S"]]})");

  const std::vector<std::pair<std::string, std::string>> unparsable = {
      {"%27Bob%27s%20Sheet%27", "'Bob's Sheet'"},
      {"%27Bob%27%27s+Sheet%27", "'Bob''s+Sheet'"},
      {"Registry", "Registry"},
      {"%27registry%27", "'registry'"},
      {"%27Registry%27%21A1%3AZ1000", "'Registry'!A1:Z1000"},
      {"%27Registry", "'Registry"},
  };
  for (const auto& [segment, range] : unparsable) {
    SCOPED_TRACE(segment);
    auto bad = get("/v4/spreadsheets/k/values/" + segment + "?majorDimension=ROWS", token);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(bad->body, unparsable_range(range));
  }

  for (const std::string query : {"", "?majorDimension=COLUMNS", "?majorDimension=ROWS&x=1"}) {
    SCOPED_TRACE(query);
    auto bad = get("/v4/spreadsheets/k/values/%27Registry%27" + query, token);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, kInvalidValue);
  }
  auto unknown = get("/v4/spreadsheets/nope/values/%27Registry%27?majorDimension=ROWS", token);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto unencoded_slash = get("/v4/spreadsheets/k/values/%27A/B%27?majorDimension=ROWS", token);
  ASSERT_TRUE(unencoded_slash);
  EXPECT_EQ(unencoded_slash->status, 404);
}

TEST_F(FakeServiceTest, JsonApisNeedExactlyOneIssuedBearerToken) {
  service_->set_scenario({fake::sample_model(), {}});
  const std::string token = get_token();
  for (const std::string& path :
       {"/drive/v3/files?q=" + pct(std::string(kQueryStart) + "Inventory" + kQueryEnd) + kDriveRest,
        std::string("/v4/spreadsheets/inv01?") + kSheetsFields,
        std::string("/v4/spreadsheets/inv01/values/%27Registry%27?majorDimension=ROWS")}) {
    SCOPED_TRACE(path);
    const std::vector<std::pair<std::string, httplib::Headers>> cases = {
        {"none", {}},
        {"unknown", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}},
        {"no scheme", {{"Authorization", token}}},
        {"twice", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}}},
    };
    for (const auto& [name, headers] : cases) {
      SCOPED_TRACE(name);
      auto res = client()->Get(path, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
      const json body = json::parse(res->body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << res->body;
      EXPECT_EQ(body["error"]["code"], 401);
      EXPECT_EQ(body["error"]["status"], "UNAUTHENTICATED");
      EXPECT_TRUE(body["error"]["message"].is_string());
    }
    auto res = get(path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(FakeServiceTest, SheetsScopesAreCheckedExactly) {
  fake::ServiceOptions o = options();
  o.scope = fake::kSheetsV4Scopes;
  service_ = std::make_unique<fake::FakeService>(o);
  service_->start();
  service_->set_scenario({fake::sample_model(), {}});

  const std::string spreadsheets = "https://www.googleapis.com/auth/spreadsheets.readonly";
  const std::string drive = "https://www.googleapis.com/auth/drive.metadata.readonly";
  for (const std::string& scope : {std::string("https://spreadsheets.google.com/feeds"),
                                   spreadsheets, drive + " " + spreadsheets,
                                   spreadsheets + "  " + drive, spreadsheets + " " + drive + " "}) {
    SCOPED_TRACE(scope);
    json c = claims();
    c["scope"] = scope;
    auto res = post_token(std::string("grant_type=") + kGrant +
                          "&assertion=" + sign_jwt(jwt_header(), c, pki("sa.key")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_TRUE(service_->issued_tokens().empty());

  json c = claims();
  c["scope"] = spreadsheets + " " + drive;
  auto res = get(std::string("/v4/spreadsheets/inv01?") + kSheetsFields, get_token(c));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(FakeServiceTest, JsonAnswersAreGzippedWhenAccepted) {
  service_->set_scenario({fake::sample_model(), {}});
  const std::string token = get_token();
  const std::string path = "/v4/spreadsheets/inv01/values/%27Registry%27?majorDimension=ROWS";
  auto fetch = [&](const std::string& accept) {
    return client()->Get(path, {{"Authorization", "Bearer " + token}, {"Accept-Encoding", accept}});
  };
  auto plain = fetch("identity");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  // The sample registry keeps its blank row and the note after it: 1 header + 8 rows.
  const json values = json::parse(plain->body)["values"];
  ASSERT_EQ(values.size(), 9u);
  EXPECT_EQ(values[7], json::array());
  EXPECT_EQ(values[8], json::array({"Audited March 2024"}));

  for (const std::string accept : {"gzip", "br, gzip, deflate", "GZIP;q=0.5"}) {
    SCOPED_TRACE(accept);
    auto zipped = fetch(accept);  // the client inflates it again
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped->body, plain->body);
  }
  auto refused = fetch("gzip;q=0, identity");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_EQ(refused->body, plain->body);
}

TEST_F(FakeServiceTest, OverridesApplyToJsonApiPathsAsSent) {
  fake::Scenario scenario{fake::sample_model(), {}};
  const std::string failure =
      R"({"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL"}})";
  scenario.overrides["/v4/spreadsheets/inv01/values/%27Registry%27"] = {
      500, "application/json; charset=UTF-8", failure};
  service_->set_scenario(scenario);
  const std::string token = get_token();

  auto res = client()->Get("/v4/spreadsheets/inv01/values/%27Registry%27?majorDimension=ROWS",
                           {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body, failure);
  // The key is the path as sent: another spelling of the same range is not overridden.
  auto other = get("/v4/spreadsheets/inv01/values/'Registry'?majorDimension=ROWS", token);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  auto unauthorised = get("/v4/spreadsheets/inv01/values/%27Registry%27", "other");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

TEST(V4Error, RendersGooglesErrorShape) {
  struct Case {
    const char* name;
    fake::CannedResponse answer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"both lists",
       fake::v4_error(403, "PERMISSION_DENIED", "Drive API has not been used.",
                      {"rateLimitExceeded"}, {"SERVICE_DISABLED"}, "drive.googleapis.com"),
       403,
       R"({"error":{"code":403,"message":"Drive API has not been used.","errors":[{"message":)"
       R"("Drive API has not been used.","domain":"usageLimits","reason":"rateLimitExceeded"}],)"
       R"("status":"PERMISSION_DENIED","details":[{"@type":)"
       R"("type.googleapis.com/google.rpc.ErrorInfo","reason":"SERVICE_DISABLED","domain":)"
       R"("googleapis.com","metadata":{"service":"drive.googleapis.com"}}]}})"},
      {"neither list", fake::v4_error(503, "UNAVAILABLE", "The service is currently unavailable."),
       503,
       R"({"error":{"code":503,"message":"The service is currently unavailable.",)"
       R"("status":"UNAVAILABLE"}})"},
      {"errors only",
       fake::v4_error(403, "PERMISSION_DENIED", "Say \"no\"",
                      {"userRateLimitExceeded", "insufficientFilePermissions"}),
       403,
       R"({"error":{"code":403,"message":"Say \"no\"","errors":[{"message":"Say \"no\"",)"
       R"("domain":"usageLimits","reason":"userRateLimitExceeded"},{"message":"Say \"no\"",)"
       R"("domain":"global","reason":"insufficientFilePermissions"}],)"
       R"("status":"PERMISSION_DENIED"}})"},
      {"details without service",
       fake::v4_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded.", {},
                      {"RATE_LIMIT_EXCEEDED", "QUOTA"}),
       429,
       R"({"error":{"code":429,"message":"Quota exceeded.","status":"RESOURCE_EXHAUSTED",)"
       R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
       R"("reason":"RATE_LIMIT_EXCEEDED","domain":"googleapis.com"},)"
       R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"QUOTA",)"
       R"("domain":"googleapis.com"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.content_type, "application/json; charset=UTF-8");
    EXPECT_EQ(c.answer.body, c.body);
    EXPECT_TRUE(c.answer.headers.empty());
    EXPECT_TRUE(json::parse(c.answer.body, nullptr, false).is_object());
  }
}

fake::CannedResponse with_retry_after(fake::CannedResponse answer, std::string seconds) {
  answer.headers.emplace_back("Retry-After", std::move(seconds));
  return answer;
}

TEST_F(FakeServiceTest, ScriptedAnswersComeInTurnThenTheUsualOne) {
  fake::Scenario scenario{fake::sample_model(), {}};
  const std::string drive = "/drive/v3/files";
  const std::string sheet = "/v4/spreadsheets/inv01";
  const fake::CannedResponse limited =
      fake::v4_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded for quota metric 'Queries'.",
                     {"rateLimitExceeded"});
  const fake::CannedResponse unavailable =
      fake::v4_error(503, "UNAVAILABLE", "The service is currently unavailable.");
  scenario.scripted[drive] = {with_retry_after(limited, "2"), unavailable, limited,
                              with_retry_after(unavailable, "120")};
  scenario.scripted["/token"] = {
      with_retry_after({503, "text/html; charset=UTF-8", "<html>busy</html>"}, "1")};
  scenario.scripted[sheet] = {fake::v4_error(500, "INTERNAL", "Internal error encountered.")};
  scenario.overrides[sheet] = {200, "application/json; charset=UTF-8", R"({"over":"ridden"})"};
  service_->set_scenario(scenario);

  auto busy = post_token("anything");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  EXPECT_EQ(busy->body, "<html>busy</html>");
  EXPECT_TRUE(service_->issued_tokens().empty());
  const std::string token = get_token();

  const std::string search =
      drive + "?q=" + pct(std::string(kQueryStart) + "Inventory" + kQueryEnd) + kDriveRest;
  struct Step {
    int status;
    const char* retry_after;  // "" when there is none
    std::string body;
  };
  const std::vector<Step> steps = {
      {429, "2", limited.body},
      {503, "", unavailable.body},
      {429, "", limited.body},
      {503, "120", unavailable.body},
      {200, "",
       R"({"files":[{"id":"inv02","name":"inventory"},{"id":"inv01","name":"Inventory"}]})"},
      {200, "",
       R"({"files":[{"id":"inv02","name":"inventory"},{"id":"inv01","name":"Inventory"}]})"},
  };
  service_->clear_requests();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Canned answers go out as they are, never gzipped.
    auto res =
        client()->Get(search, {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, steps[i].status);
    EXPECT_EQ(res->get_header_value("Retry-After"), steps[i].retry_after);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(res->body, steps[i].body);
  }
  std::vector<int> statuses;
  for (const auto& r : service_->requests()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{429, 503, 429, 503, 200, 200}));

  // Once the script is used up, the override answers.
  for (const std::string expected :
       {R"({"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL"}})",
        R"({"over":"ridden"})", R"({"over":"ridden"})"}) {
    auto res = get(sheet + "?" + kSheetsFields, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, expected);
  }
}

TEST_F(FakeServiceTest, ScriptedAnswersKeepTheBearerCheck) {
  fake::Scenario scenario{fake::sample_model(), {}};
  const std::string values = "/v4/spreadsheets/inv01/values/%27Registry%27";
  scenario.scripted[values] = {with_retry_after(
      fake::v4_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded.", {"rateLimitExceeded"}), "5")};
  service_->set_scenario(scenario);
  const std::string token = get_token();
  service_->clear_requests();

  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer not-issued"}}}) {
    auto refused = client()->Get(values + "?majorDimension=ROWS", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->has_header("Retry-After"));
    EXPECT_EQ(json::parse(refused->body, nullptr, false)["error"]["status"], "UNAUTHENTICATED");
  }
  // The refused requests used up nothing: the script's one answer is still due.
  auto limited = get(values + "?majorDimension=ROWS", token);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "5");
  auto served = get(values + "?majorDimension=ROWS", token);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(json::parse(served->body)["values"][0][0], "Serial Number");

  std::vector<int> statuses;
  for (const auto& r : service_->requests()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 429, 200}));
}

TEST_F(FakeServiceTest, HundredThousandRowValuesRenderQuickly) {
  fake::Worksheet ws{"Registry", {"A", "B", "C", "D", "E", "F", "G", "H"}, {}};
  ws.rows.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(i);
    ws.rows.push_back({"SN-" + n, "Item " + n, "Zürich", "Owner " + n, "Note \"" + n + "\"", "x",
                       "", "last " + n});
  }
  service_->set_scenario({{{{"Big", "big", {ws}}}}, {}});
  const std::string token = get_token();
  const auto t0 = std::chrono::steady_clock::now();
  auto res = get("/v4/spreadsheets/big/values/%27Registry%27?majorDimension=ROWS", token);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
#ifdef REGISTRY_SANITIZED
  EXPECT_LT(elapsed, std::chrono::seconds(3));  // the sanitizers slow the rendering down
#else
  EXPECT_LT(elapsed, std::chrono::seconds(1));
#endif
  const json values = json::parse(res->body)["values"];
  ASSERT_EQ(values.size(), 100001u);
  EXPECT_EQ(values[100000], json::array({"SN-99999", "Item 99999", "Zürich", "Owner 99999",
                                         "Note \"99999\"", "x", "", "last 99999"}));
}

TEST(FakeServiceCertificates, ServedCertificatesFailVerificationForTheIntendedReason) {
  struct Case {
    const char* cert;
    bool ok;
    long verify_result;
  };
  for (const Case& c :
       {Case{"server", true, X509_V_OK}, Case{"expired", false, X509_V_ERR_CERT_HAS_EXPIRED},
        Case{"untrusted", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        Case{"wronghost", false, X509_V_OK}}) {
    SCOPED_TRACE(c.cert);
    fake::FakeService service(options(c.cert));
    service.start();
    httplib::SSLClient client("127.0.0.1", service.port());
    client.set_ca_cert_path(pki("ca.pem"));
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    auto res = client.Get("/nothing");
    EXPECT_EQ(static_cast<bool>(res), c.ok);
    if (res) {
      EXPECT_EQ(res->status, 401);
    } else {
      EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
    }
    EXPECT_EQ(client.get_openssl_verify_result(), c.verify_result);
  }
}

// The PKCS#12 files must really use the encryption they are named after; otherwise a test of the
// program's legacy-format handling proves nothing.
struct Pkcs12Shape {
  int mac_nid = NID_undef;
  int certs_nid = NID_undef;
  int key_nid = NID_undef;
  PkeyPtr key;
};

Pkcs12Shape inspect_pkcs12(const std::string& path, const char* password) {
  Pkcs12Shape shape;
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  std::unique_ptr<PKCS12, Pkcs12Free> p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  if (!p12 || PKCS12_verify_mac(p12.get(), password, -1) != 1) return shape;
  const X509_ALGOR* mac = nullptr;
  PKCS12_get0_mac(nullptr, &mac, nullptr, nullptr, p12.get());
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, mac);
  shape.mac_nid = OBJ_obj2nid(obj);
  std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree> safes(PKCS12_unpack_authsafes(p12.get()));
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
      shape.certs_nid = OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm);
      continue;
    }
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree> bags(PKCS12_unpack_p7data(p7));
    for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
      shape.key_nid = OBJ_obj2nid(obj);
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(PKCS12_decrypt_skey(bag, password, -1));
      if (p8) shape.key.reset(EVP_PKCS82PKEY(p8.get()));
    }
  }
  return shape;
}

TEST(TestPki, Pkcs12FilesHaveTheirNamedEncryptionAndKey) {
  const PkeyPtr sa = read_cert_key(pki("sa.pem"));
  const PkeyPtr other = read_cert_key(pki("other-sa.pem"));
  ASSERT_TRUE(sa && other);

  const Pkcs12Shape legacy = inspect_pkcs12(pki("sa-legacy.p12"), "notasecret");
  EXPECT_EQ(legacy.mac_nid, NID_sha1);
  EXPECT_EQ(legacy.certs_nid, NID_pbe_WithSHA1And40BitRC2_CBC);
  EXPECT_EQ(legacy.key_nid, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  ASSERT_TRUE(legacy.key);
  EXPECT_EQ(EVP_PKEY_eq(legacy.key.get(), sa.get()), 1);

  const Pkcs12Shape aes = inspect_pkcs12(pki("sa-aes.p12"), "notasecret");
  EXPECT_EQ(aes.mac_nid, NID_sha256);
  EXPECT_EQ(aes.certs_nid, NID_pbes2);
  EXPECT_EQ(aes.key_nid, NID_pbes2);
  ASSERT_TRUE(aes.key);
  EXPECT_EQ(EVP_PKEY_eq(aes.key.get(), sa.get()), 1);

  EXPECT_EQ(inspect_pkcs12(pki("sa-other-password.p12"), "notasecret").mac_nid, NID_undef);
  const Pkcs12Shape other_password = inspect_pkcs12(pki("sa-other-password.p12"), "wrongpassw");
  ASSERT_TRUE(other_password.key);
  EXPECT_EQ(EVP_PKEY_eq(other_password.key.get(), sa.get()), 1);

  const Pkcs12Shape other_sa = inspect_pkcs12(pki("other-sa.p12"), "notasecret");
  EXPECT_EQ(other_sa.key_nid, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  ASSERT_TRUE(other_sa.key);
  EXPECT_EQ(EVP_PKEY_eq(other_sa.key.get(), other.get()), 1);
  EXPECT_NE(EVP_PKEY_eq(other_sa.key.get(), sa.get()), 1);
}

// On every address alike, exactly `HEAD /` without Authorization is served without a token, and
// nothing else is; each address counts its own connections, a dropped HEAD ending one.
TEST(FakeServiceHosts, HeadRootNeedsNoTokenAndEachHostCountsItsConnections) {
  fake::ServiceOptions o = options();
  o.hosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  fake::FakeService service(o);
  service.start();
  fake::Scenario scenario;
  scenario.hang_up_head = {"127.0.0.3"};
  service.set_scenario(scenario);
  std::map<std::string, std::unique_ptr<httplib::SSLClient>> clients;
  for (const std::string& host : o.hosts) {
    auto& c = clients[host] = std::make_unique<httplib::SSLClient>(host, service.port());
    c->set_ca_cert_path(pki("ca.pem"));
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    c->set_keep_alive(true);
  }
  struct Case {
    const char* host;
    const char* method;
    const char* target;
    bool authorization;
    int status;  // 0: the connection closed without an answer
  };
  const Case cases[] = {
      {"127.0.0.2", "HEAD", "/", false, 404},      {"127.0.0.2", "HEAD", "/", true, 400},
      {"127.0.0.2", "HEAD", "/?a=1", false, 400},  {"127.0.0.2", "GET", "/", false, 401},
      {"127.0.0.1", "HEAD", "/token", false, 400}, {"127.0.0.3", "HEAD", "/", false, 0},
      {"127.0.0.3", "HEAD", "/", true, 400},       {"127.0.0.3", "HEAD", "/", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.method + " " + c.target);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", "Bearer x");
    httplib::SSLClient& client = *clients[c.host];
    const auto res = std::string(c.method) == "HEAD" ? client.Head(c.target, headers)
                                                     : client.Get(c.target, headers);
    ASSERT_EQ(static_cast<bool>(res), c.status != 0);
    if (res) {
      EXPECT_EQ(res->status, c.status);
      if (c.status != 401) {
        EXPECT_EQ(res->body, "");
      }
    }
    const auto recorded = service.requests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().host, c.host);
    EXPECT_EQ(recorded.back().method, c.method);
    EXPECT_EQ(recorded.back().status, c.status);
  }
  EXPECT_EQ(service.requests().size(), std::size(cases));
  // 127.0.0.3's first connection ended with its first request; the second, with its last.
  EXPECT_EQ(service.connections(),
            (std::map<std::string, int>{{"127.0.0.1", 1}, {"127.0.0.2", 1}, {"127.0.0.3", 2}}));
  service.clear_requests();
  EXPECT_EQ(service.connections(),
            (std::map<std::string, int>{{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}}));
}

}  // namespace
