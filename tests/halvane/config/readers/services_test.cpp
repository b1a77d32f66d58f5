/*
 * Runs the readers for outside services over tables of environments: voice assistants, speakers,
 * push, email, legal pages, maps and AI keys. Key material is made by the openssl program while
 * the tests run, in temporary directories, so that program has to be on the path. The readers for
 * APNs and FCM receive a file path, so those files must be written before check_group calls the
 * reader. Boundary values are built from repeated characters to land exactly on a limit and one
 * past it.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

#include "halvane/config/reader_cases.h"
#include "support/hub_process.h"

namespace {

using namespace config_test;
namespace readers = halvane::config::readers;
using namespace halvane::config;
using halvane::test::slurp;
using halvane::test::TempDir;

// Encodes bytes in the URL variant of base64, with "-" and "_" as the last two symbols, and adds
// "=" when `padded` is set.
std::string base64url(const std::string& bytes, bool padded) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Holds the bits not yet written in its low `count` positions. At most 5 are left over when a
  // new byte adds 8, so 13 are live at once, and older bits that shift out of the top no longer
  // matter.
  std::uint32_t bits = 0;
  int count = 0;
  // The unsigned type matters: a negative char would be sign-extended and overwrite the waiting
  // bits with ones.
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += ALPHABET[(bits >> count) & 0x3F];
    }
  }
  // The bits left at the end are moved to the top of a last six-bit group. For 32 bytes, 256 bits
  // make 42 characters with 4 bits over, and these fill the 43rd.
  if (count > 0) out += ALPHABET[(bits << (6 - count)) & 0x3F];
  while (padded && out.size() % 4 != 0) out += '=';
  // A 32-byte key therefore has 43 characters, or 44 with its single "=".
  return out;
}

// The 32-byte private scalar of a P-256 key that openssl made, as the VAPID tool writes it.
std::string generated_vapid_key(const TempDir& dir, const std::string& file, bool padded) {
  std::string path = (dir.path() / file).string();
  // With -noout the curve parameters are left out and the file holds just the key block. The
  // helper throws if the command fails, so the file exists from here on.
  openssl("ecparam -genkey -name prime256v1 -noout -out " + path);
  std::string pem = slurp(path);
  // The BIO reads straight from pem's buffer without copying it, so `pem` has to stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which then belongs to this
  // function and is released below.
  BIGNUM* scalar = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar);
  std::string bytes(32, '\0');
  // Pads with leading zeros to the full 32 bytes. A scalar that begins with a zero byte would
  // otherwise come out shorter and encode to the wrong length now and then.
  BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  BN_free(scalar);
  EVP_PKEY_free(key);
  BIO_free(bio);
  return base64url(bytes, padded);
}

TEST(AlexaReaders, SkillIdAndTheSmartHomeTrio) {
  // A refused skill id gives an empty string, not None. The part after the prefix may have 1 to
  // 100 characters, and the prefix is matched with its case.
  check_single("HALVANE_ALEXA_SKILL_ID", FIX_ALEXA_SKILL_ID,
               {{std::nullopt, "", std::nullopt},
                {"amzn1.ask.skill.0a1b-C2", "amzn1.ask.skill.0a1b-C2", std::nullopt},
                {"amzn1.ask.skill." + std::string(100, 'a'), "amzn1.ask.skill." + std::string(100, 'a'), std::nullopt},
                {"amzn1.ask.skill." + std::string(101, 'a'), "",
                 "is not an Alexa skill id (amzn1.ask.skill. followed by the id)"},
                {"amzn1.ask.skill.", "", "is not an Alexa skill id (amzn1.ask.skill. followed by the id)"},
                {"AMZN1.ask.skill.x", "", "is not an Alexa skill id (amzn1.ask.skill. followed by the id)"}},
               readers::alexa_skill_id);

  auto read = [](auto& e, auto& p) {
    auto [secret, id, client_secret] = readers::alexa_smarthome(e, p);
    return secret + "|" + id + "|" + client_secret;
  };
  const std::string TRIO =
      "the Alexa Smart Home skill needs all three of HALVANE_ALEXA_SH_SECRET, HALVANE_ALEXA_SH_CLIENT_ID and "
      "HALVANE_ALEXA_SH_CLIENT_SECRET, or none";
  // Exactly 32 characters, the lowest length accepted, and the blanks inside are allowed.
  const std::string SECRET_32 = "a secret of thirty-two chars !!!";
  const std::string CLIENT_ID = "amzn1.application-oa2-client.abc-123";
  // Any fault blanks all three answers. Absent members are reported before the faults of those
  // that were given, which is why the client secret's problem comes first in the last row although
  // it is the third member.
  check_group(
      {
          {{}, "||", {}},
          {{{"HALVANE_ALEXA_SH_SECRET", SECRET_32},
            {"HALVANE_ALEXA_SH_CLIENT_ID", CLIENT_ID},
            {"HALVANE_ALEXA_SH_CLIENT_SECRET", "s"}},
           SECRET_32 + "|" + CLIENT_ID + "|s",
           {}},
          {{{"HALVANE_ALEXA_SH_CLIENT_ID", CLIENT_ID}},
           "||",
           {missing("HALVANE_ALEXA_SH_SECRET", TRIO, FIX_ALEXA_SH_TRIO),
            missing("HALVANE_ALEXA_SH_CLIENT_SECRET", TRIO, FIX_ALEXA_SH_TRIO)}},
          {{{"HALVANE_ALEXA_SH_SECRET", "ten chars!"}, {"HALVANE_ALEXA_SH_CLIENT_ID", "amzn1.application.x"}},
           "||",
           {missing("HALVANE_ALEXA_SH_CLIENT_SECRET", TRIO, FIX_ALEXA_SH_TRIO),
            invalid("HALVANE_ALEXA_SH_SECRET", "must be at least 32 characters long", FIX_ALEXA_SH_SECRET),
            invalid("HALVANE_ALEXA_SH_CLIENT_ID",
                    "is not a Login with Amazon client id (amzn1.application-oa2-client. followed by the id)",
                    FIX_ALEXA_SH_CLIENT_ID)}},
      },
      read);
}

// While the switch is off, or refused, the client key is not looked at, so an overlong one brings
// no problem of its own.
TEST(SonosReader, KeysAreReadOnlyWhileTheSwitchIsOn) {
  auto read = [](auto& e, auto& p) {
    auto s = readers::sonos(e, p);
    return shown(s.on) + "|" + shown(s.client_key) + "|" + shown(s.client_secret);
  };
  // One character over the limit of 200; the last row below uses exactly 200.
  const std::string LONG(201, 'k');
  const std::string SHAPE = "must be at most 200 characters with no spaces or line breaks";
  // "ON" is accepted in any case, but "yes" is refused and counts as off. Once the switch is on, a
  // bad key does not turn it off again and does not drop a good secret: the last row keeps both
  // the true and the 200 characters.
  check_group(
      {
          {{{"HALVANE_SONOS_CLIENT_KEY", LONG}}, "false|None|None", {}},
          {{{"HALVANE_SONOS", "yes"}, {"HALVANE_SONOS_CLIENT_KEY", LONG}},
           "false|None|None",
           {invalid("HALVANE_SONOS", "must be on or off, or unset", FIX_SONOS)}},
          {{{"HALVANE_SONOS", "ON"}, {"HALVANE_SONOS_CLIENT_KEY", "key"}, {"HALVANE_SONOS_CLIENT_SECRET", "secret"}},
           "true|key|secret",
           {}},
          {{{"HALVANE_SONOS", "on"}, {"HALVANE_SONOS_CLIENT_KEY", LONG}},
           "true|None|None",
           {invalid("HALVANE_SONOS_CLIENT_KEY", SHAPE, FIX_SONOS_CLIENT),
            missing("HALVANE_SONOS_CLIENT_SECRET", "must be set when HALVANE_SONOS is on", FIX_SONOS_CLIENT)}},
          {{{"HALVANE_SONOS", "on"},
            {"HALVANE_SONOS_CLIENT_KEY", "a b"},
            {"HALVANE_SONOS_CLIENT_SECRET", std::string(200, 's')}},
           "true|None|" + std::string(200, 's'),
           {invalid("HALVANE_SONOS_CLIENT_KEY", SHAPE, FIX_SONOS_CLIENT)}},
      },
      read);
}

TEST(PushReader, VapidKeysAreP256ScalarsAndSubjectsMailtoOrHttps) {
  TempDir dir;
  // The two keys differ in padding as well as in value, so one accepted row covers both written
  // forms.
  const std::string key = generated_vapid_key(dir, "current.pem", true);
  const std::string other = generated_vapid_key(dir, "other.pem", false);
  // The first 43 characters are the same key without its "=". Rows below use this to show that the
  // current and previous keys are compared by value and not as text.
  std::string key_unpadded = key.substr(0, 43);
  const std::string KEY_SHAPE = "must be the base64url of a 32-byte P-256 private key";
  const std::string SUBJECT_SHAPE =
      "must be a mailto: address or an https:// URL of at most 200 characters with no spaces";
  auto read = [](auto& e, auto& p) {
    auto s = readers::push(e, p);
    return shown(s.on) + "|" + shown(s.vapid_private_key) + "|" + shown(s.vapid_previous_private_key) + "|" +
           shown(s.vapid_subject);
  };
  // An empty argument leaves the variable unset instead of setting it to an empty string.
  auto on = [](std::string current, std::string previous, std::string subject) {
    Environment e{{"HALVANE_PUSH", "on"}};
    if (!current.empty()) e["HALVANE_VAPID_PRIVATE_KEY"] = current;
    if (!previous.empty()) e["HALVANE_VAPID_PREVIOUS_PRIVATE_KEY"] = previous;
    if (!subject.empty()) e["HALVANE_VAPID_SUBJECT"] = subject;
    return e;
  };
  // Both keys share one shape message. The defaults fit the current key, and a row about the
  // previous one passes its own name and fix.
  auto bad_key = [&](std::string name = "HALVANE_VAPID_PRIVATE_KEY", const std::string& fix = FIX_VAPID_KEY) {
    return invalid(name, KEY_SHAPE, fix);
  };
  // A P-256 private scalar runs from 1 to the group order minus one, so zero and the order itself
  // are refused although both decode to 32 bytes. "+" belongs to the plain base64 alphabet, not
  // the URL one. The fields are judged separately: a refused current key leaves a good previous
  // key and the subject in place, and a refused previous key leaves the current one.
  check_group(
      {
          {{{"HALVANE_PUSH", "off"}, {"HALVANE_VAPID_PRIVATE_KEY", "junk"}}, "false|None|None|None", {}},
          {{{"HALVANE_PUSH", "true"}},
           "false|None|None|None",
           {invalid("HALVANE_PUSH", "must be on or off, or unset", FIX_PUSH)}},
          {on(key, other, "mailto:ops@example.com"), "true|" + key + "|" + other + "|mailto:ops@example.com", {}},
          {on(key_unpadded, "", "HTTPS://h"), "true|" + key_unpadded + "|None|HTTPS://h", {}},
          {on("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVA=", "", "mailto:a"),
           "true|_____wAAAAD__________7zm-q2nF56E87nKwvxjJVA=|None|mailto:a",
           {}},
          {on("", "", ""),
           "true|None|None|None",
           {missing("HALVANE_VAPID_PRIVATE_KEY", "must be set when HALVANE_PUSH is on", FIX_VAPID_KEY),
            missing("HALVANE_VAPID_SUBJECT", "must be set when HALVANE_PUSH is on", FIX_VAPID_SUBJECT)}},
          {on("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE=", key, "mailto:a"),  // the group order itself
           "true|None|" + key + "|mailto:a",
           {bad_key()}},
          {on(std::string(43, 'A') + "=", "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},  // zero
          {on(std::string(42, '_') + "8=", "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},  // 2^256 - 1
          {on(key.substr(0, 42), "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},
          {on(key_unpadded + "A", "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},
          {on(key_unpadded + "===", "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},
          // Up to two "=" pass whatever the length asks for; white space or "=" inside never does.
          {on(key_unpadded + "==", "", "mailto:a"), "true|" + key_unpadded + "==|None|mailto:a", {}},
          {on(key_unpadded.substr(0, 20) + " " + key_unpadded.substr(20), "", "mailto:a"),
           "true|None|None|mailto:a",
           {bad_key()}},
          {on(key_unpadded.substr(0, 20) + "=" + key_unpadded.substr(21) + "=", "", "mailto:a"),
           "true|None|None|mailto:a",
           {bad_key()}},
          {on("+" + key_unpadded.substr(1), "", "mailto:a"), "true|None|None|mailto:a", {bad_key()}},
          {on(key, key_unpadded, "mailto:a"),
           "true|" + key + "|None|mailto:a",
           {invalid("HALVANE_VAPID_PREVIOUS_PRIVATE_KEY", "is the same key as HALVANE_VAPID_PRIVATE_KEY",
                    FIX_VAPID_PREVIOUS_KEY)}},
          {on(key, "nonsense", "mailto:"),
           "true|" + key + "|None|None",
           {bad_key("HALVANE_VAPID_PREVIOUS_PRIVATE_KEY", FIX_VAPID_PREVIOUS_KEY),
            invalid("HALVANE_VAPID_SUBJECT", SUBJECT_SHAPE, FIX_VAPID_SUBJECT)}},
      },
      read);
  for (const std::string& subject :
       std::vector<std::string>{"MAILTO:a", "https://u@h", "https://", "http://h", "mailto:a b",
                                "https://h/" + std::string(191, 'p'), "https://[h"}) {
    // A new list for each subject, since the readers append and earlier problems would otherwise
    // stay in it.
    Problems problems;
    EXPECT_EQ(readers::push(on(key, "", subject), problems).vapid_subject, std::nullopt) << subject;
    EXPECT_EQ(problems, (std::vector{invalid("HALVANE_VAPID_SUBJECT", SUBJECT_SHAPE, FIX_VAPID_SUBJECT)})) << subject;
  }
  Problems problems;
  std::string longest = "https://h/" + std::string(190, 'p');
  // 10 plus 190 is exactly 200 characters, which is still accepted.
  EXPECT_EQ(readers::push(on(key, "", longest), problems).vapid_subject, longest);
  EXPECT_TRUE(problems.empty());
}

TEST(AppIdentityReaders, BundleTeamAndFingerprints) {
  // Adapts the five-argument reader to the (environment, problems) call that check_single makes.
  auto bundle = [](auto& e, auto& p) {
    return readers::app_pattern(e, p, "HALVANE_APP_BUNDLE_ID", readers::is_app_bundle_id, FIX_APP_BUNDLE_ID);
  };
  const char* FORM = "is not in the expected form";
  // The length runs from 3 to 155 characters. The prefix "Com.Example-App." has 16, so 139 more
  // reach 155 and 140 go past it. A dot may not come first, but any number may follow the first
  // letter.
  check_single("HALVANE_APP_BUNDLE_ID", FIX_APP_BUNDLE_ID,
               {{"ab", "None", FORM},
                {"abc", "abc", std::nullopt},
                {"Com.Example-App." + std::string(139, 'x'), "Com.Example-App." + std::string(139, 'x'), std::nullopt},
                {"Com.Example-App." + std::string(140, 'x'), "None", FORM},
                {"a" + std::string(154, '.'), "a" + std::string(154, '.'), std::nullopt},
                {"a" + std::string(155, '.'), "None", FORM},
                {".abc", "None", FORM}},
               bundle);
  auto team = [](auto& e, auto& p) {
    return readers::app_pattern(e, p, "HALVANE_APP_IOS_TEAM_ID", readers::is_ios_team_id, FIX_APP_IOS_TEAM_ID);
  };
  // Ten characters with capital letters: the same id in lower case fails, and so does one of nine
  // characters.
  check_single("HALVANE_APP_IOS_TEAM_ID", FIX_APP_IOS_TEAM_ID,
               {{"ABCDE12345", "ABCDE12345", std::nullopt}, {"abcde12345", "None", FORM}, {"ABCDE1234", "None", FORM}},
               team);
  std::string a, b;
  // Builds 32 pairs joined by 31 colons, 95 characters in all. The test of i leaves out the colon
  // before the first pair.
  for (int i = 0; i < 32; ++i) {
    a += (i ? ":" : "") + std::string("ab");
    b += (i ? ":" : "") + std::string("0F");
  }
  std::string upper_a = a;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* FINGERPRINTS = "must be SHA-256 fingerprints, each 32 colon-separated hex pairs, separated by commas";
  // Fingerprints are answered in capitals and duplicates are dropped regardless of case, so `a`
  // and `upper_a` become one entry at the first one's place. Unlike the speaker subnets, an empty
  // entry is a fault, so a trailing comma refuses the whole list. Removing "ab:" leaves 31 pairs
  // and adding ":ab" gives 33; both fail.
  check_single("HALVANE_APP_ANDROID_SHA256", FIX_APP_ANDROID_SHA256,
               {{a + " , " + b + "," + upper_a, "[" + upper_a + "," + b + "]", std::nullopt},
                {a + ",", "[]", FINGERPRINTS},
                {a + ",," + b, "[]", FINGERPRINTS},
                {a.substr(3), "[]", FINGERPRINTS},
                {a + ":ab", "[]", FINGERPRINTS},
                {"AG" + a.substr(2), "[]", FINGERPRINTS}},
               readers::app_android_sha256);
}

// Each test has its own directory, so both can write a file named rsa.pem without meeting the
// other's.
class KeyFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  TempDir dir_;
};

TEST_F(KeyFiles, ApnsNeedsTheWholeSetAndAP256Key) {
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("p256.p8"));
  // Writes the same key in the SEC 1 form instead of PKCS#8. Both forms are accepted below, so the
  // reader does not insist on the one that .p8 files normally hold.
  openssl("ec -in " + path("p256.p8") + " -out " + path("sec1.pem"));
  // This key and the RSA one after it are sound private keys, so their refusal rests on the curve
  // or the algorithm and not on broken PEM.
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + path("p384.p8"));
  openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path("rsa.pem"));
  // No variable carries a passphrase, so an encrypted key is refused even though it is the right
  // P-256 key underneath.
  openssl("pkcs8 -topk8 -in " + path("p256.p8") + " -out " + path("encrypted.p8") + " -passout pass:secret");
  std::string pem = slurp(path("p256.p8"));
  // Newlines after the PEM block bring the file to exactly 65536 bytes, the largest size accepted.
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the reader opens the file.
  std::ofstream(path("exact.p8")) << pem << std::string(65536 - pem.size(), '\n');
  std::ofstream(path("over.p8")) << pem << std::string(65537 - pem.size(), '\n');
  // A lone E9 byte is not valid UTF-8. The key block before it is intact, yet the whole file
  // counts as unreadable.
  std::ofstream(path("latin1.p8")) << pem << "\xE9\n";
  // A fatal check, because a later row depends on the FIFO being there; without it that row would
  // pass for the wrong reason, as a missing file.
  ASSERT_EQ(mkfifo(path("fifo.p8").c_str(), 0600), 0);

  const Environment complete = {{"HALVANE_APNS_KEY_ID", "ABCDE12345"},
                                {"HALVANE_APP_IOS_TEAM_ID", "TEAM123456"},
                                {"HALVANE_APP_BUNDLE_ID", "com.example.app"}};
  // Takes the environment by value, so `complete` stays unchanged for the other rows.
  auto with_file = [&](const std::string& file, Environment e) {
    e["HALVANE_APNS_KEY_FILE"] = path(file);
    return e;
  };
  // The key differs on each run, so the answer shows just whether one was returned.
  auto read = [](auto& e, auto& p) {
    auto a = readers::apns(e, p);
    return std::string(a.key_pem ? "pem" : "None") + "|" + shown(a.key_id) + "|" + a.environment;
  };
  const std::string SET = "must be set when native push for the iOS app is set up";
  // For files that cannot be taken in at all: absent, too large, not UTF-8 or not a regular file.
  // A file that reads well but holds the wrong content gets the next message instead.
  const std::string UNREADABLE = "names a file that does not exist or cannot be read";
  const std::string NOT_P256 = "must name a .p8 file holding an EC P-256 private key in PEM";
  // The team id alone does not begin the setup and brings no problem. Naming an APNs environment
  // does, and then all four other variables are missing. That value is still answered as "sandbox"
  // although no key comes with it.
  std::vector<Group> cases = {
      {{{"HALVANE_APP_IOS_TEAM_ID", "TEAM123456"}}, "None|None|production", {}},
      {with_file("p256.p8", complete), "pem|ABCDE12345|production", {}},
      {with_file("sec1.pem", complete), "pem|ABCDE12345|production", {}},
      {with_file("exact.p8", complete), "pem|ABCDE12345|production", {}},
      {{{"HALVANE_APNS_ENVIRONMENT", "sandbox"}},
       "None|None|sandbox",
       {missing("HALVANE_APNS_KEY_FILE", SET, FIX_APNS), missing("HALVANE_APNS_KEY_ID", SET, FIX_APNS),
        missing("HALVANE_APP_IOS_TEAM_ID", SET, FIX_APNS), missing("HALVANE_APP_BUNDLE_ID", SET, FIX_APNS)}},
  };
  // Three faults in one environment. The environment name is reported first, then the key id, then
  // the file, so a bad id does not keep the file from being checked. The refused environment falls
  // back to production.
  Environment faulty = with_file("p384.p8", complete);
  faulty["HALVANE_APNS_KEY_ID"] = "ABC";
  faulty["HALVANE_APNS_ENVIRONMENT"] = "Staging";
  cases.push_back(
      {faulty,
       "None|None|production",
       {invalid("HALVANE_APNS_ENVIRONMENT", "must be production or sandbox, or unset", FIX_APNS_ENVIRONMENT),
        invalid("HALVANE_APNS_KEY_ID", "must be the key's 10-character Key ID, letters and digits", FIX_APNS),
        invalid("HALVANE_APNS_KEY_FILE", NOT_P256, FIX_APNS)}});
  for (const char* file : {"rsa.pem", "encrypted.p8"}) {
    cases.push_back(
        {with_file(file, complete), "None|None|production", {invalid("HALVANE_APNS_KEY_FILE", NOT_P256, FIX_APNS)}});
  }
  // A FIFO would block a plain open; it is refused at once, like anything but a regular file.
  for (const char* file : {"over.p8", "latin1.p8", "missing.p8", "fifo.p8", "."}) {
    // "." resolves to the temporary directory itself, which stands for a path that exists but is
    // no regular file.
    cases.push_back(
        {with_file(file, complete), "None|None|production", {invalid("HALVANE_APNS_KEY_FILE", UNREADABLE, FIX_APNS)}});
  }
  check_group(cases, read);
}

TEST_F(KeyFiles, FcmTakesAServiceAccountWithAnRsaKey) {
  openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path("rsa.pem"));
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("ec.pem"));
  openssl("pkcs8 -topk8 -in " + path("rsa.pem") + " -out " + path("rsa-encrypted.pem") + " -passout pass:secret");
  // A JSON string may not hold a raw line break, so each one in the PEM text becomes a backslash
  // and an "n". PEM has no quotes or backslashes, so nothing else needs escaping.
  auto escaped = [&](const std::string& file) {
    std::string out;
    for (char c : slurp(path(file))) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  // `key_file` is the name of a PEM file in the fixture's directory, not the key text; the other
  // two arguments go into the JSON as given.
  auto account = [&](const std::string& email, const std::string& key_file, const std::string& project) {
    return "{\"type\": \"service_account\", \"client_email\": \"" + email + "\", \"private_key\": \"" +
           escaped(key_file) + "\", \"project_id\": \"" + project + "\"}";
  };
  // Writes the file and returns an environment that points to it, so a table row can create its
  // own input.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(path(name)) << content;
    return Environment{{"HALVANE_FCM_SERVICE_ACCOUNT_FILE", path(name)}};
  };
  const std::string NOT_ACCOUNT =
      "must name a service account's JSON key with client_email, private_key (an RSA private key) and project_id";
  const std::string UNREADABLE = "names a file that does not exist or cannot be read";
  // The last part is "1" when the private key holds real line breaks, which shows that the JSON
  // escapes were decoded before the key was returned.
  auto read = [](auto& e, auto& p) {
    auto a = readers::fcm(e, p);
    return a ? a->client_email + "|" + a->project_id + "|" +
                   std::to_string(a->private_key.find('\n') != std::string::npos)
             : std::string("None");
  };
  std::vector<Group> cases = {
      {{}, "None", {}},
      {write("ok.json", account("fcm@proj.iam.example", "rsa.pem", "my-project-1")),
       "fcm@proj.iam.example|my-project-1|1",
       {}},
      {Environment{{"HALVANE_FCM_SERVICE_ACCOUNT_FILE", path("nowhere.json")}},
       "None",
       {invalid("HALVANE_FCM_SERVICE_ACCOUNT_FILE", UNREADABLE, FIX_FCM)}},
  };
  // All of these files exist and can be opened, so they get the content message. A project id of 5
  // or of 31 characters is refused, as is one that ends in a hyphen. A byte order mark before the
  // object, or an array around it, refuses an account that is otherwise good. The 60000 brackets
  // have to end in an ordinary problem and not exhaust the stack.
  for (auto [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"ec.json", account("a@b", "ec.pem", "my-project-1")},
           {"encrypted.json", account("a@b", "rsa-encrypted.pem", "my-project-1")},
           {"short-project.json", account("a@b", "rsa.pem", "abcde")},
           {"long-project.json", account("a@b", "rsa.pem", "a" + std::string(30, 'b'))},
           {"dash-project.json", account("a@b", "rsa.pem", "my-project-")},
           {"no-at.json", account("fcm.example", "rsa.pem", "my-project-1")},
           {"space.json", account("a @b", "rsa.pem", "my-project-1")},
           {"bom.json", "\xEF\xBB\xBF" + account("a@b", "rsa.pem", "my-project-1")},
           {"array.json", "[" + account("a@b", "rsa.pem", "my-project-1") + "]"},
           {"deep.json", std::string(60000, '[')},
           {"no-key.json", R"({"client_email": "a@b", "project_id": "my-project-1"})"},
           {"number-key.json", R"({"client_email": "a@b", "private_key": 5, "project_id": "my-project-1"})"}}) {
    // The file is written while the row is built, but read after the loop, so each case needs a
    // file name of its own.
    cases.push_back(
        {write(name, content), "None", {invalid("HALVANE_FCM_SERVICE_ACCOUNT_FILE", NOT_ACCOUNT, FIX_FCM)}});
  }
  check_group(cases, read);
}

TEST(EmailReaders, BareAddressesOnly) {
  struct Case {
    const char* address;
    bool bare;
  };
  // The domain needs a dot that is neither its first nor its last character: "a@.b.c." has one
  // between b and c, while "a@.b." has none. Quotes, backslashes, separators and a no-break space
  // are refused wherever they stand.
  const Case cases[] = {{"a@b.c", true},        {"first.last+tag@mail.example", true},
                        {"a@.b.c.", true},      {"@b.c", false},
                        {"a@b", false},         {"a@.b.", false},
                        {"a@b@c.d", false},     {"Name <a@b.c>", false},
                        {"a@b.c,d@e.f", false}, {"\"a\"@b.c", false},
                        {"a\\b@c.d", false},    {"a;b@c.d", false},
                        {"a\u00a0b@c.d", false}};
  for (const auto& c : cases) EXPECT_EQ(readers::is_bare_address(c.address), c.bare) << c.address;
  EXPECT_TRUE(readers::is_bare_address("a@" + std::string(249, 'b') + ".cd"));  // 254 characters
  // One more "b" makes 255 characters, one over the limit.
  EXPECT_FALSE(readers::is_bare_address("a@" + std::string(250, 'b') + ".cd"));

  auto read = [](auto& e, auto& p) {
    auto m = readers::email(e, p);
    return m.provider + "|" + shown(m.brevo_api_key) + "|" + shown(m.sender);
  };
  const std::string ADDRESS = "must be one address of at most 254 characters, with no name, brackets or spaces";
  // With email off, neither the key nor "<bad>" is examined. "smtp" is refused and counts as off.
  // "Brevo" is answered in lower case, but the sender keeps its capitals. A refused sender leaves
  // the provider and the key in place.
  check_group(
      {
          {{{"HALVANE_BREVO_API_KEY", "k"}, {"HALVANE_EMAIL_FROM", "<bad>"}}, "off|None|None", {}},
          {{{"HALVANE_EMAIL", "smtp"}},
           "off|None|None",
           {invalid("HALVANE_EMAIL", "must be brevo or off, or unset", FIX_EMAIL)}},
          {{{"HALVANE_EMAIL", "Brevo"},
            {"HALVANE_BREVO_API_KEY", "xkeysib-1"},
            {"HALVANE_EMAIL_FROM", "No-Reply@Ex.Com"}},
           "brevo|xkeysib-1|No-Reply@Ex.Com",
           {}},
          {{{"HALVANE_EMAIL", "brevo"}},
           "brevo|None|None",
           {missing("HALVANE_BREVO_API_KEY", "must be set when HALVANE_EMAIL is brevo", FIX_BREVO_API_KEY),
            missing("HALVANE_EMAIL_FROM", "must be set when HALVANE_EMAIL is brevo", FIX_EMAIL_FROM)}},
          {{{"HALVANE_EMAIL", "brevo"}, {"HALVANE_BREVO_API_KEY", "k"}, {"HALVANE_EMAIL_FROM", "Halvane <a@b.c>"}},
           "brevo|k|None",
           {invalid("HALVANE_EMAIL_FROM", ADDRESS, FIX_EMAIL_FROM)}},
      },
      read);
  // The same address rule applies, but no switch is needed: the support address is read even
  // though HALVANE_EMAIL is unset here.
  check_single("HALVANE_SUPPORT_EMAIL", FIX_SUPPORT_EMAIL,
               {{std::nullopt, "None", std::nullopt},
                {"help@x.example", "help@x.example", std::nullopt},
                {"help", "None", ADDRESS}},
               readers::support_email);
}

TEST(LegalPageReaders, HttpsAddressesOfPrintableAscii) {
  const std::string LENGTH =
      "must be at most 300 characters of printable ASCII with no spaces (percent-encode any other character)";
  const std::string at_300 = "https://h.example/" + std::string(282, 'p');
  check_single("HALVANE_TERMS_URL", fix_legal_url("terms"),
               {{std::nullopt, "None", std::nullopt},
                {at_300, at_300, std::nullopt},
                {"HTTPS://H.example:notaport/p?q=@#f", "HTTPS://H.example:notaport/p?q=@#f", std::nullopt},
                {at_300 + "p", "None", LENGTH},
                {"https://h.example/caf\u00e9", "None", LENGTH},
                {"https://h.example/a b", "None", LENGTH},
                {"https://[127.0.0.1]/", "None", "is not a URL"},
                {"https://[::1/", "None", "is not a URL"},
                {"http://u:p@h", "None", "must be an https:// URL"},
                {"h.example/terms", "None", "must be an https:// URL"},
                {"https:///terms", "None", "names no host"},
                {"https:h.example", "None", "names no host"},
                {"https://@h/", "None", "must not carry a user name or password"}},
               [](auto& e, auto& p) { return readers::legal_url(e, p, "terms"); });
  // A second page name shows that the variable and the fix both follow from the argument.
  check_single("HALVANE_COOKIES_URL", fix_legal_url("cookies"), {{"ftp://h", "None", "must be an https:// URL"}},
               [](auto& e, auto& p) { return readers::legal_url(e, p, "cookies"); });
}

TEST(OutsideKeyReaders, KeysByShapeAndTheMasjidboxPrefixes) {
  auto shape = [](int lowest, int highest) {
    return "must be one key of " + std::to_string(lowest) + " to " + std::to_string(highest) +
           " printable characters with no spaces";
  };
  // The value with a blank has 27 characters, well within the limits, so the blank alone refuses
  // it.
  check_single("HALVANE_OPENROUTER_API_KEY", FIX_OPENROUTER_API_KEY,
               {{std::string(19, 'k'), "None", shape(20, 256)},
                {std::string(20, 'k'), std::string(20, 'k'), std::nullopt},
                {std::string(256, 'k'), std::string(256, 'k'), std::nullopt},
                {std::string(257, 'k'), "None", shape(20, 256)},
                {"sk-or-" + std::string(10, 'k') + " " + std::string(10, 'k'), "None", shape(20, 256)},
                {"sk-or-" + std::string(20, 'k') + "\u00e9", "None", shape(20, 256)}},
               readers::openrouter_api_key);
  auto places = [](auto& e, auto& p) {
    return readers::google_key(e, p, "HALVANE_GOOGLE_PLACES_API_KEY", FIX_GOOGLE_PLACES_API_KEY);
  };
  check_single("HALVANE_GOOGLE_PLACES_API_KEY", FIX_GOOGLE_PLACES_API_KEY,
               {{std::string(29, 'g'), "None", shape(30, 100)},
                {std::string(30, 'g'), std::string(30, 'g'), std::nullopt},
                {std::string(100, 'g'), std::string(100, 'g'), std::nullopt},
                {std::string(101, 'g'), "None", shape(30, 100)}},
               places);
  const std::string server_key = std::string(MASJIDBOX_SERVER_KEY_PREFIX) + std::string(20, 'm');
  // The general shape is checked before the prefix: the first 11 characters of the prefix are too
  // short and get the length message, while 20 other characters pass the shape and get the prefix
  // message.
  check_single("HALVANE_MASJIDBOX_API_KEY", FIX_MASJIDBOX_API_KEY,
               {{server_key, server_key, std::nullopt},
                {std::string(20, 'm'), "None",
                 "must be a Masjidbox secret key, starting " + std::string(MASJIDBOX_SERVER_KEY_PREFIX)},
                {std::string(MASJIDBOX_SERVER_KEY_PREFIX).substr(0, 11), "None", shape(20, 200)}},
               readers::masjidbox_key);
  // A publishable key is recognised and gets its own message and fix. check_single takes one fix
  // for all its rows, so this case needs a call of its own.
  check_single("HALVANE_MASJIDBOX_API_KEY", FIX_MASJIDBOX_PUBLISHABLE_KEY,
               {{std::string(MASJIDBOX_PUBLISHABLE_KEY_PREFIX) + std::string(20, 'm'), "None",
                 "holds Masjidbox's publishable key; the server needs its secret key"}},
               readers::masjidbox_key);
}

TEST(OutsideKeyReaders, SpendCapIsAnExactAmountAboveZero) {
  const char* BAD = "must be a dollar amount above 0 with at most two decimals";
  auto read = [](auto& e, auto& p) {
    auto cap = readers::ai_spend_cap_usd(e, p);
    return cap ? to_string(*cap) : std::string("None");
  };
  // Up to six digits may stand before the point, and a point needs a digit on both sides. Leading
  // zeros are dropped and the answer shows two decimals, so "0.5" gives 0.50. Digits of other
  // scripts count by value, as in the Arabic-Indic 12.5, and the limit counts characters and not
  // bytes. "0.00" has the right form but is not above zero.
  check_single("HALVANE_AI_SPEND_CAP_USD", FIX_AI_SPEND_CAP_USD,
               {{std::nullopt, "None", std::nullopt},
                {"20", "20.00", std::nullopt},
                {"12.50", "12.50", std::nullopt},
                {"0.5", "0.50", std::nullopt},
                {"007", "7.00", std::nullopt},
                {"999999.99", "999999.99", std::nullopt},
                {"\u0661\u0662.\u0665", "12.50", std::nullopt},
                {"0.00", "None", BAD},
                {"1234567", "None", BAD},
                {"1.234", "None", BAD},
                {".5", "None", BAD},
                {"5.", "None", BAD},
                {"$5", "None", BAD},
                {"-5", "None", BAD},
                {"1,50", "None", BAD},
                {"1.2.3", "None", BAD},
                {"+5", "None", BAD},
                {"1_000", "None", BAD},
                {"5\xFF", "None", BAD},
                {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17", "None", BAD}},  // seven full-width digits
               read);
}

TEST(OverpassReader, AnHttpsInterpreterOrOff) {
  const std::string LENGTH = "must be at most 300 characters with no spaces or line breaks";
  const std::string longest = "https://h/" + std::string(290, 'p');
  // Unset means the default address, while "off", in any case and with outer blanks, means none. A
  // final slash is kept, unlike in the public base URL. The ideographic space U+3000 counts as a
  // blank. A full-width solidus in the host is refused because Unicode normalisation would turn it
  // into "/" and move the end of the host.
  check_single(
      "HALVANE_OVERPASS_URL", FIX_OVERPASS_URL,
      {{std::nullopt, std::string(DEFAULT_OVERPASS_URL), std::nullopt},
       {" OFF ", "None", std::nullopt},
       {"https://Overpass.example/api/interpreter/", "https://Overpass.example/api/interpreter/", std::nullopt},
       {"https://[::1]/api", "https://[::1]/api", std::nullopt},
       {longest, longest, std::nullopt},
       {longest + "p", "None", LENGTH},
       {"https://h/a\u3000b", "None", LENGTH},
       {"offline", "None", "must be an https:// URL, or off"},
       {"https://exa\uFF0Fmple/api", "None", "is not a URL"},
       {"https://", "None", "names no host"},
       {"https://user@h/api", "None", "must not carry a user name or password"}},
      readers::overpass_url);
}

}  // namespace
