// MD5 and SHA-1 against the test suites of RFC 1321 and FIPS 180, whole and fed in pieces.
#include <gtest/gtest.h>
#include <string>

#include "rescue/digest.hpp"
#include "rescue/text.hpp"

namespace {

// The digests of text fed in pieces of piece bytes (0: at once), in hexadecimal.
std::string md5_of(const std::string& text, size_t piece = 0) {
    md5_context c;
    md5_init(&c);
    for (size_t i = 0; i < text.size(); i += piece == 0 ? text.size() : piece)
        md5_update(&c, text.data() + i,
                   std::min(text.size() - i, piece == 0 ? text.size() : piece));
    uint8_t digest[16];
    md5_final(&c, digest);
    return hex_bytes(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string sha1_of(const std::string& text, size_t piece = 0) {
    sha1_context c;
    sha1_init(&c);
    for (size_t i = 0; i < text.size(); i += piece == 0 ? text.size() : piece)
        sha1_update(&c, text.data() + i,
                    std::min(text.size() - i, piece == 0 ? text.size() : piece));
    uint8_t digest[20];
    sha1_final(&c, digest);
    return hex_bytes(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

const std::string ALPHABET = "abcdefghijklmnopqrstuvwxyz";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// RFC 1321's seven, FIPS 180's "abc", its two-block texts and its million "a"s; between them the
// padding fits the last block (55 bytes left in it), takes one of its own (56 to 63) and follows
// whole blocks (0).
const struct {
    std::string text;
    const char* md5;
    const char* sha1;
} VECTORS[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
     "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
    {ALPHABET, "c3fcd3d76192e4007dfb496cca67e13b", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZ" + ALPHABET + "0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
     "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
    {repeated("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a",
     "50abf5706a150990a08b2c5ea40fa0e585554732"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
     "pqrsmnopqrstnopqrstu",
     "03dd8807a93175fb062dfb55dc7d359c", "a49b2446a02c645bf419f995b67091253a04a259"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
     "c1c8bbdc22796e28c0e15163d20899b65621d65a"}, // the padding just fits
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Digest, TestVectors) {
    for (const auto& v : VECTORS) {
        const std::string shown = v.text.substr(0, 20);
        EXPECT_EQ(md5_of(v.text), v.md5) << shown;
        EXPECT_EQ(sha1_of(v.text), v.sha1) << shown;
    }
}

// Pieces that end inside a block, at its end and across several leave the digest as it was.
TEST(Digest, PiecesOfAnySize) {
    for (const auto& v : VECTORS) {
        for (size_t piece : {1, 7, 63, 64, 65, 997}) {
            if (v.text.size() > 100000 && piece < 63) continue; // a million calls add nothing
            const std::string shown = v.text.substr(0, 20) + " in " + std::to_string(piece);
            EXPECT_EQ(md5_of(v.text, piece), v.md5) << shown;
            EXPECT_EQ(sha1_of(v.text, piece), v.sha1) << shown;
        }
    }
}

} // namespace
