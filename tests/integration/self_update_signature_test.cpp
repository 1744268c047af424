// minisign verification against signatures made by the real minisign program, in the
// legacy and the pre-hashed mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include "self_update/minisign.hpp"

// Runs the updater's minisign decoding and verification on keys and signatures that an external
// minisign process makes in a temporary directory. One shared set of two key pairs, one body and
// four signatures is built on first use, and tests get copies of it as Inputs that they may damage
// freely. A case spoils one part, check() passes the result through key decoding, signature
// decoding and verification, and the test compares the exact error text. To reach the later
// stages, a spoilt line is packed back into valid outer Base64.
extern char** environ;

namespace fs = std::filesystem;
using namespace qv::self_update;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error, so a missing file shows up later as a decoding failure.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string to_base64(const std::string& bytes)
{
    // The encoded length counts the terminating NUL: 3 bytes need 4 characters and so 5 places.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back(); // the terminating NUL
    return text;
}

std::string from_base64(const std::string& text)
{
    // Base64 never decodes to more bytes than it has characters, so the text's own size is room
    // enough.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // The first null means that no characters are skipped, so even a line feed inside the text is
    // an error. The second null, for the end pointer, makes libsodium fail unless the whole text
    // was consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        throw std::runtime_error("test data is not Base64: " + text);
    // Cuts the buffer to what was decoded: "QQ==" has 4 characters but gives 1 byte.
    bytes.resize(length);
    return bytes;
}

// Runs the program at QV_MINISIGN with these arguments, waits for it and throws unless it exits
// with 0. At least one argument is needed, as the error text names args[1], the first one the
// caller gave.
void minisign(std::vector<std::string> args)
{
    args.insert(args.begin(), QV_MINISIGN);
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // The argument list of a spawned program ends with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a prompt meets end of file and can't hang the test run.
    // Standard error stays open, so the program's own complaints remain visible.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn doesn't search PATH, so QV_MINISIGN must be a path to the program.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The spawn result comes first: after a failed spawn pid may still be 0, and waitpid(0) would
    // wait for any child of the process group.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("minisign " + args[1] + " failed");
}

// The lines of a signature file, each without its line feed.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line feed is dropped: "a\nb" gives only "a".
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    return lines;
}

// Undoes lines_of for text that ends in a line feed, so unedited lines come back byte for byte.
std::string join_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// What the updater holds when it checks an update.
struct Inputs {
    std::string key_setting;   // Base64 of the public-key file
    std::string signature;     // Base64 of the signature file
    std::vector<std::uint8_t> body;
};

// Stops at the first stage that fails and returns its error unchanged. The key is decoded before
// the signature, so if both were damaged the key's error would be reported.
std::expected<void, std::string> check(const Inputs& in)
{
    auto key = minisign::decode_public_key(in.key_setting);
    if (!key)
        return std::unexpected(key.error());
    auto signature = minisign::decode_signature(in.signature);
    if (!signature)
        return std::unexpected(signature.error());
    return minisign::verify(*key, *signature, in.body);
}

// Replaces line `index` of the Base64 signature file.
void edit_signature_line(Inputs& in, std::size_t index, const std::function<void(std::string&)>& edit)
{
    // Only the chosen line differs afterwards, and the outer Base64 is valid again, so the decoder
    // gets as far as that line. An index past the last line throws from at().
    auto lines = lines_of(from_base64(in.signature));
    edit(lines.at(index));
    in.signature = to_base64(join_lines(lines));
}

// Two key pairs and a body, signed once in each mode by the real program.
class Signatures {
public:
    Signatures()
    {
        // mkdtemp overwrites the six X characters in place, which is why the path is held in a
        // writable string and read back afterwards.
        std::string name = (fs::temp_directory_path() / "qv-sig-test-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = name;
        // -W makes keys without a password, so neither this step nor the signing below has to ask
        // for one.
        for (const char* key : {"ours", "other"})
            minisign({"-G", "-W", "-p", (m_dir / key).string() + ".pub", "-s", (m_dir / key).string() + ".key"});
        std::string body;
        // A fixed pattern, the same in each run: i = 1 gives 7919 >> 5 = 247, and i = 2 gives 494,
        // whose low byte is 238. The largest product, 99999 * 7919 = 791892081, still fits an int.
        for (int i = 0; i < 100000; ++i)
            body += static_cast<char>((i * 7919) >> 5);
        // The temporary stream is closed at the end of this statement, so the body is complete on
        // disk before minisign reads it.
        std::ofstream(m_dir / "body", std::ios::binary) << body;
        m_body.assign(body.begin(), body.end());
        for (const char* key : {"ours", "other"}) {
            // Two keys in two modes make four signature files over the same body.
            for (bool legacy : {false, true}) {
                std::vector<std::string> args{"-S", "-s", (m_dir / key).string() + ".key", "-m", (m_dir / "body").string(),
                                              "-x", signature_path(key, legacy), "-t", "Quorvale launcher 1.0.1 file:body"};
                if (legacy)
                    args.push_back("-l");
                minisign(args);
            }
        }
    }
    // The object is a function-local static, so the directory lasts until the program exits.
    ~Signatures() { fs::remove_all(m_dir); }

    // Takes the public key of `key` but the signature made by `signer`; naming two different pairs
    // gives a well-formed signature from the wrong key. The caller gets its own copies, so
    // spoiling them leaves the shared set intact.
    Inputs inputs(const char* key, bool legacy, const char* signer = "ours") const
    {
        return {to_base64(read_file(m_dir / (std::string(key) + ".pub"))),
                to_base64(read_file(signature_path(signer, legacy))), m_body};
    }

private:
    std::string signature_path(const std::string& key, bool legacy) const
    {
        // For "ours" the names end in ours.legacy.minisig and ours.minisig, so the two modes don't
        // overwrite each other.
        return (m_dir / (key + (legacy ? ".legacy.minisig" : ".minisig"))).string();
    }

    fs::path m_dir;
    std::vector<std::uint8_t> m_body;
};

const Signatures& signatures()
{
    // Made on the first call and then shared, so the key generation and signing aren't repeated
    // for each test.
    static const Signatures made;
    return made;
}

// The parameter is true for the legacy mode and false for the pre-hashed one.
class UpdateSignature : public testing::TestWithParam<bool> {
protected:
    bool legacy() const { return GetParam(); }
    Inputs good() const { return signatures().inputs("ours", legacy()); }
};

TEST_P(UpdateSignature, AcceptsTheRealProgramsSignature)
{
    Inputs in = good();
    // 152 characters are 38 groups of four, which stand for 112 to 114 bytes of key file.
    EXPECT_EQ(in.key_setting.size(), 152u);
    auto signature = minisign::decode_signature(in.signature);
    ASSERT_TRUE(signature) << signature.error();
    // The mode is read out of the signature itself; check() is never told which one to expect.
    EXPECT_EQ(signature->algorithm, legacy() ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "Quorvale launcher 1.0.1 file:body");
    auto verified = check(in);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_P(UpdateSignature, RefusesAnotherKey)
{
    auto key = minisign::decode_public_key(signatures().inputs("ours", legacy()).key_setting);
    auto other = minisign::decode_public_key(signatures().inputs("other", legacy()).key_setting);
    ASSERT_TRUE(key && other);
    auto verified = check(signatures().inputs("ours", legacy(), "other"));
    ASSERT_FALSE(verified);
    // The key pairs are new in each run, so the expected text is built from the decoded
    // identifiers.
    EXPECT_EQ(verified.error(), "the update is signed with another key: key id " + minisign::key_id_text(other->key_id)
                                    + ", expected " + minisign::key_id_text(key->key_id));
}

// Each way a signature can be spoilt, and the reason it is refused.
struct Spoilt {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::function<void(Inputs&)> spoil;
    // Null when the text depends on the generated keys and has to be built in the test.
    const char* error;
};

class UpdateSignatureRefuses : public testing::TestWithParam<std::tuple<bool, Spoilt>> {};

TEST_P(UpdateSignatureRefuses, WithTheReason)
{
    auto [legacy, spoilt] = GetParam();
    Inputs in = signatures().inputs("ours", legacy);
    spoilt.spoil(in);
    std::string error = spoilt.error ? spoilt.error : "";
    if (!spoilt.error) {
        // A changed key id: the text names both identifiers.
        auto key = minisign::decode_public_key(in.key_setting);
        auto signature = minisign::decode_signature(in.signature);
        ASSERT_TRUE(key && signature);
        error = "the update is signed with another key: key id " + minisign::key_id_text(signature->key_id)
            + ", expected " + minisign::key_id_text(key->key_id);
        // Proves that the edit really hit the key id; otherwise the expected text would name the
        // same identifier twice.
        EXPECT_NE(signature->key_id, key->key_id);
    }
    auto verified = check(in);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), error);
}

// Except for the null one, the errors tell the stages apart: outer Base64, file layout, inner
// Base64, then verification. Each case leaves the stages before its own intact.
const Spoilt spoilt_cases[] = {
    {"ChangedBodyByte", [](Inputs& in) { in.body[54321] ^= 0x01; }, "the update does not match its signature"},
    {"LongerBody", [](Inputs& in) { in.body.push_back(0); }, "the update does not match its signature"},
    {"ChangedTrustedComment",
     [](Inputs& in) {
         // The new line is still a well-formed trusted comment and the body's signature still
         // holds, so only the global signature can catch it.
         edit_signature_line(in, 2, [](std::string& line) { line = "trusted comment: Quorvale launcher 9.0.0 file:body"; });
     },
     "the signature's trusted comment does not match its global signature"},
    {"ChangedKeyId",
     [](Inputs& in) {
         edit_signature_line(in, 1, [](std::string& line) {
             std::string bytes = from_base64(line);
             // The decoded line starts with 2 algorithm bytes and 8 key id bytes, so byte 5 lies
             // inside the key id and the signature bytes stay as they were.
             bytes[5] ^= 0x40;
             line = to_base64(bytes);
         });
     },
     nullptr}, // the text names the changed key id
    {"OtherKeyUnderOurKeyId",
     [](Inputs& in) {
         // The other key's Ed25519 key behind our key id: the signature itself must fail.
         auto ours = lines_of(from_base64(in.key_setting));
         // The mode given here affects only the signature, which isn't used; the public key is the
         // same for both.
         auto theirs = lines_of(from_base64(signatures().inputs("other", false).key_setting));
         std::string key = from_base64(ours[1]);
         // The decoded key line is 2 algorithm bytes, 8 key id bytes and 32 key bytes. Replacing
         // 32 bytes from offset 10 keeps our id, so the key id comparison passes.
         key.replace(10, 32, from_base64(theirs[1]).substr(10, 32));
         ours[1] = to_base64(key);
         in.key_setting = to_base64(join_lines(ours));
     },
     "the update does not match its signature"},
    {"SignatureNotBase64", [](Inputs& in) { in.signature[10] = '!'; }, "the signature is not valid Base64"},
    {"SignatureTruncated", [](Inputs& in) { in.signature.resize(in.signature.size() - 3); },
     "the signature is not valid Base64"},
    {"SignatureLineNotBase64",
     [](Inputs& in) { edit_signature_line(in, 1, [](std::string& line) { line[7] = '*'; }); },
     "the signature line is not valid Base64"},
    {"GlobalSignatureNotBase64",
     [](Inputs& in) { edit_signature_line(in, 3, [](std::string& line) { line.insert(4, "%"); }); },
     "the global signature is not valid Base64"},
    {"KeyNotBase64", [](Inputs& in) { in.key_setting[100] = '-'; }, "the update public key is not valid Base64"},
    {"KeyLineNotBase64",
     [](Inputs& in) {
         auto lines = lines_of(from_base64(in.key_setting));
         // The outer text is encoded again below, so the fault is found only when the inner key
         // line is decoded.
         lines[1][3] = '#';
         in.key_setting = to_base64(join_lines(lines));
     },
     "the update public key's key line is not valid Base64"},
    {"KeyWithoutCommentLine",
     [](Inputs& in) { in.key_setting = to_base64(lines_of(from_base64(in.key_setting))[1] + "\n"); },
     "the update public key is not a minisign public-key file"},
    {"NotASignatureFile", [](Inputs& in) { in.signature = to_base64("hello\n"); },
     "the signature is not a minisign signature file"},
};

INSTANTIATE_TEST_SUITE_P(Modes, UpdateSignature, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& test) { return test.param ? "Legacy" : "Prehashed"; });

INSTANTIATE_TEST_SUITE_P(Cases, UpdateSignatureRefuses,
                         testing::Combine(testing::Bool(), testing::ValuesIn(spoilt_cases)),
                         [](const testing::TestParamInfo<std::tuple<bool, Spoilt>>& test) {
                             // Gives names such as Legacy_ChangedBodyByte; Combine runs the 13
                             // cases in both modes, 26 tests in all.
                             return std::string(std::get<0>(test.param) ? "Legacy" : "Prehashed") + "_"
                                 + std::get<1>(test.param).name;
                         });

} // namespace
